#include "directory/stats.h"
#include "server/qibrane.h"

// STUB (logs, task logs and statistics): nothing is rolled or purged and uploaded statistics files
// are dropped. Replaced by the log and statistics code.

void Qibrane::testLogRoll() {}

void Qibrane::rollTaskLogs(const char*, int&, int&) {}

void Qibrane::startTaskLogRollers() {}

void Qibrane::saveStatsFile(const char*, const char*, StatsFile* f) { delete f; }

void qsStatDispatch(const char* ignored, const char* asset, StatsFile* f) {
    Qibrane::instance()->saveStatsFile(ignored, asset, f);
}
