// A domain's alert board on a server: alert updates, clears and one agent's resync, on boards of 100
// and 10,000 monitored agents with 20 alerts each. The cost per message should not grow with the
// board.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "directory/alerts.h"
#include "directory/dirprotocol.h"
#include "server/alertmgr.h"
#include "server/domctxt.h"

namespace {

const int kAlertsPerAgent = 20;

std::string agentId(int a) { return "agent-" + std::to_string(a); }
std::string guidOf(int a, int i) { return "g-" + std::to_string(a) + "-" + std::to_string(i); }

// An alert as an agent sends it: received, reporting to no manager.
Alert* received(const std::string& guid, int level) {
    Alert* al = new Alert(nullptr, nullptr, false);
    free(al->guid);
    al->guid = strdup(guid.c_str());
    al->update(level, 0, "7.1.1", (Any*)nullptr);
    return al;
}

double nsPer(std::chrono::steady_clock::time_point t0, long n) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
}

struct Figures {
    double update, clear, resync;
};

// The board of a server context with every agent connected and holding its alerts.
QibraneAlertManager* board(int agents) {
    std::string domain = "bench-" + std::to_string(agents) + ".test";
    QibraneAlertManager* m = DomainContext::findOrCreate(domain.c_str(), nullptr)->getAlertManager();
    for (int a = 0; a < agents; a++) {
        std::string id = agentId(a);
        m->aMonAlertListenerConnected(id.c_str());
        for (int i = 0; i < kAlertsPerAgent; i++) m->aMalertUpdated(id.c_str(), received(guidOf(a, i), 2));
    }
    return m;
}

// Leaves the board as it found it: every alert is raised again after its clear and resyncs raise
// what they cleared.
Figures run(QibraneAlertManager* m, int agents, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pickAgent(0, agents - 1), pickAlert(0, kAlertsPerAgent - 1);
    Figures f;

    const int updates = 20000;
    std::vector<std::pair<int, int>> picks(updates);
    for (auto& p : picks) p = {pickAgent(rng), pickAlert(rng)};
    std::vector<Alert*> fresh(updates);
    for (int k = 0; k < updates; k++) fresh[k] = received(guidOf(picks[k].first, picks[k].second), 3);
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < updates; k++) m->aMalertUpdated(agentId(picks[k].first).c_str(), fresh[k]);
    f.update = nsPer(t0, updates);

    // Clears of distinct alerts, each then raised again outside the timing.
    const int clears = 2000;
    std::vector<std::pair<int, int>> gone;
    for (int k = 0; k < clears; k++) gone.push_back({pickAgent(rng), pickAlert(rng)});
    std::sort(gone.begin(), gone.end());
    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
    std::vector<std::string> guids;
    for (auto& g : gone) guids.push_back(guidOf(g.first, g.second));
    t0 = std::chrono::steady_clock::now();
    for (size_t k = 0; k < guids.size(); k++)
        m->aMalertDestroyed(agentId(gone[k].first).c_str(), guids[k].c_str());
    f.clear = nsPer(t0, (long)guids.size());
    for (size_t k = 0; k < guids.size(); k++)
        m->aMalertUpdated(agentId(gone[k].first).c_str(), received(guids[k], 2));

    // One agent's resync: start mark, 19 of its 20 alerts again, end mark (the 20th is cleared).
    const int resyncs = 200;
    long messages = 0;
    std::vector<Alert*> again;
    std::vector<int> who(resyncs);
    for (int r = 0; r < resyncs; r++) {
        who[r] = pickAgent(rng);
        for (int i = 0; i < kAlertsPerAgent - 1; i++) again.push_back(received(guidOf(who[r], i), 2));
    }
    t0 = std::chrono::steady_clock::now();
    size_t next = 0;
    for (int r = 0; r < resyncs; r++) {
        std::string id = agentId(who[r]);
        m->aMonStartSync(id.c_str());
        for (int i = 0; i < kAlertsPerAgent - 1; i++) m->aMalertUpdated(id.c_str(), again[next++]);
        m->aMonEndSync(id.c_str(), id.c_str(), "127.0.0.1");
        messages += kAlertsPerAgent + 1;
    }
    f.resync = nsPer(t0, messages);
    for (int r = 0; r < resyncs; r++)
        m->aMalertUpdated(agentId(who[r]).c_str(), received(guidOf(who[r], kAlertsPerAgent - 1), 2));
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    DirProtocol::registerXlators();
    const int sizes[] = {100, 10000};
    Figures fig[2];
    printf("%-8s %-8s %14s %14s %14s\n", "agents", "alerts", "update ns/msg", "clear ns/msg",
           "resync ns/msg");
    for (int s = 0; s < 2; s++) {
        std::vector<double> u, c, r;
        QibraneAlertManager* m = board(sizes[s]);
        if (m->alertCount() != sizes[s] * (kAlertsPerAgent + 1)) {
            fprintf(stderr, "board of %d holds %d alerts\n", sizes[s], m->alertCount());
            return 1;
        }
        for (int rep = 0; rep < 3; rep++) {
            Figures f = run(m, sizes[s], 7 + rep);
            u.push_back(f.update);
            c.push_back(f.clear);
            r.push_back(f.resync);
        }
        fig[s] = {median(u), median(c), median(r)};
        printf("%-8d %-8d %14.0f %14.0f %14.0f\n", sizes[s], sizes[s] * kAlertsPerAgent, fig[s].update,
               fig[s].clear, fig[s].resync);
    }
    printf("ratio 10000/100: update %.2f, clear %.2f, resync %.2f (goal: within 2)\n",
           fig[1].update / fig[0].update, fig[1].clear / fig[0].clear, fig[1].resync / fig[0].resync);
    return 0;
}
