// A hostile neighbour for the file-transfer tests: a process of another local user that, beside a
// victim's jobs, keeps doing in the folders it is given everything that user may do there to the
// victim's entries: it renames them (files, folders, a job's destination itself) away and back,
// exchanges two of them in one step (RENAME_EXCHANGE), above all the names a job makes (its staging
// and backup names) with any other, and plants links and folders of its own at the names a job will
// use. It can neither read nor empty the victim's private folders; all it moves is names.
#ifndef QIB_FILETRANSFER_TESTS_FTNEIGHBOUR_H
#define QIB_FILETRANSFER_TESTS_FTNEIGHBOUR_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/waits.h"

class HostileNeighbour {
public:
    struct Counts {
        long rounds = 0;     // passes over every kind of move
        long renamed = 0;    // entries renamed away (and back when the name was still free)
        long exchanged = 0;  // pairs exchanged
        long planted = 0;    // links and folders put at a job's names
    };

    ~HostileNeighbour() { stop(); }

    // Starts the neighbour as login. folders: where it acts (each, and the folders in it it may
    // write); names: the names the victim's jobs install (it plants at those and at the names a
    // job makes beside them); targets: where its links point (the victim's private folders).
    bool start(const std::string& login, const std::vector<std::string>& folders,
               const std::vector<std::string>& names, const std::vector<std::string>& targets,
               unsigned seed) {
        int p[2];
        if (pipe(p) != 0) return false;
        _pid = fork();
        if (_pid < 0) return false;
        if (_pid == 0) {
            close(p[0]);
            struct passwd* pw = getpwnam(login.c_str());
            if (!pw || setgid(pw->pw_gid) != 0 || initgroups(login.c_str(), pw->pw_gid) != 0 ||
                setuid(pw->pw_uid) != 0)
                _exit(2);
            signal(SIGTERM, onTerm);
            Counts c = run(folders, names, targets, seed);
            ssize_t w = write(p[1], &c, sizeof c);
            _exit(w == (ssize_t)sizeof c ? 0 : 1);
        }
        close(p[1]);
        _out = p[0];
        return true;
    }

    // Holds it between two of its system calls while the victim's files are checked; resume lets
    // it go on.
    void pause() {
        if (_pid > 0) kill(_pid, SIGSTOP);
    }
    void resume() {
        if (_pid > 0) kill(_pid, SIGCONT);
    }

    // Ends it; what it did.
    Counts stop() {
        Counts c;
        if (_pid <= 0) return c;
        kill(_pid, SIGTERM);
        kill(_pid, SIGCONT);
        ssize_t n = read(_out, &c, sizeof c);
        if (n != (ssize_t)sizeof c) c = Counts();
        waitpid(_pid, nullptr, 0);
        close(_out);
        _pid = 0;
        _out = -1;
        return c;
    }

private:
    static volatile sig_atomic_t& stopping() {
        static volatile sig_atomic_t s = 0;
        return s;
    }
    static void onTerm(int) { stopping() = 1; }

    static std::vector<std::string> entriesOf(const std::string& dir) {
        std::vector<std::string> v;
        DIR* d = opendir(dir.c_str());
        if (!d) return v;
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                v.push_back(dir + "/" + e->d_name);
        closedir(d);
        return v;
    }

    // The names a job makes beside an installed name n: its backup and record, staging names of
    // this second and the last, a tree's staging folder before it is named.
    static std::vector<std::string> jobNames(const std::string& n) {
        long now = (long)time(nullptr);
        std::vector<std::string> v = {n, "." + n + ".old", "." + n + ".old.id"};
        for (long s : {now, now + 1}) {
            v.push_back("." + n + "." + std::to_string(s));
            v.push_back("." + n + "." + std::to_string(s) + ".new");
        }
        return v;
    }

    static Counts run(const std::vector<std::string>& folders, const std::vector<std::string>& names,
                      const std::vector<std::string>& targets, unsigned seed) {
        Counts c;
        std::mt19937 rng(seed);
        auto pick = [&](size_t n) { return n ? (size_t)(rng() % n) : 0; };
        auto nap = [&]() { usleep((useconds_t)(rng() % 1500)); };
        std::vector<std::string> mine;  // what it planted and has not taken away yet
        while (!stopping()) {
            // Where it acts now: the folders given and the folders in them it may write.
            std::vector<std::string> where = folders;
            for (const std::string& f : folders)
                for (const std::string& e : entriesOf(f)) {
                    struct stat st;
                    if (lstat(e.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                        access(e.c_str(), W_OK | X_OK) == 0)
                        where.push_back(e);
                }
            std::vector<std::string> all;
            for (const std::string& w : where)
                for (const std::string& e : entriesOf(w)) all.push_back(e);
            if (!all.empty()) {
                // Away and back.
                std::string e = all[pick(all.size())];
                std::string away = e + ".nb" + std::to_string(rng() % 100000);
                if (rename(e.c_str(), away.c_str()) == 0) {
                    c.renamed++;
                    nap();
                    renameat2(AT_FDCWD, away.c_str(), AT_FDCWD, e.c_str(), RENAME_NOREPLACE);
                }
                // A name the jobs use or made (their destination, targets, hidden staging and backup
                // names) exchanged with a folder it may not enter (the victim's private folders),
                // mostly left so for the next job to meet; now and then any two entries.
                std::vector<std::string> used, closed;
                for (const std::string& a : all) {
                    std::string leaf = a.substr(a.rfind('/') + 1);
                    struct stat st;
                    bool isDir = lstat(a.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
                    if (leaf[0] == '.' || std::find(names.begin(), names.end(), leaf) != names.end())
                        used.push_back(a);
                    if (isDir && access(a.c_str(), X_OK) != 0) closed.push_back(a);
                }
                bool aimed = !used.empty() && !closed.empty() && rng() % 4 != 0;
                std::string x = aimed ? used[pick(used.size())] : all[pick(all.size())];
                std::string y = aimed ? closed[pick(closed.size())] : all[pick(all.size())];
                if (x != y && renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE) == 0) {
                    c.exchanged++;
                    nap();
                    if (rng() % 4 == 0) renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE);
                }
            }
            // A link or a folder of its own at a name a job will use.
            if (!names.empty() && !where.empty()) {
                std::vector<std::string> v = jobNames(names[pick(names.size())]);
                std::string at = where[pick(where.size())] + "/" + v[pick(v.size())];
                bool ok = rng() % 3 == 0 ? mkdir(at.c_str(), 0777) == 0
                                         : !targets.empty() && symlink(targets[pick(targets.size())].c_str(),
                                                                       at.c_str()) == 0;
                if (ok) {
                    c.planted++;
                    mine.push_back(at);
                }
            }
            // Some of what it planted goes again, so that names come free for the jobs.
            while (mine.size() > 8) {
                size_t i = pick(mine.size());
                if (unlink(mine[i].c_str()) != 0) rmdir(mine[i].c_str());
                mine.erase(mine.begin() + (long)i);
            }
            c.rounds++;
            nap();
        }
        return c;
    }

    pid_t _pid = 0;
    int _out = -1;
};

// The same neighbour beside the sending side of jobs: a process of another user that owns or may
// rename in the folders holding the victims' sources, destinations, report and saved index, and,
// timed on the jobs' walks (inotify: a watched folder, or an entry in it, opened or read), swaps a
// source for a link to what it may not read, exchanges a source or a destination with a private
// folder (or file) of the victim, and plants links at the report's and the index's names. Every
// change is undone a moment later, so that the next job finds its names again. Now and then it swaps
// or plants unprompted too; it exchanges a source only once a walk began, since a folder exchanged
// before the job holds its source is what the name names then, and any copy sends it; a destination
// (`anytime`) it exchanges whenever: before the job, between an entry's examine and its commit.
// pause() returns once every change is undone and the neighbour idles; resume() once it has dropped
// the walks it saw meanwhile (the test's own checks read the sources too).
class SendingNeighbour {
public:
    struct Counts {
        long events = 0;     // walks it saw start
        long swapped = 0;    // sources swapped for a link and back
        long exchanged = 0;  // sources exchanged with a private folder and back
        long planted = 0;    // links planted at a report's or an index's name
        long exchangedOf[8] = {};  // exchanges of each of the first sources
        long touched = 0;          // destination entries renamed away and back, or their records removed
    };
    struct Source {
        std::string path;      // a source or destination it may rename
        std::string link;      // where a link put in its place points ("" for none)
        std::string partner;   // an entry it may exchange it with ("" for none)
        bool anytime = false;  // exchanged unprompted too (a destination)
        // A destination's file: renamed away and back, or the destination's record of it removed,
        // unprompted and between jobs (two system calls, or one, that make a job's own last version
        // look foreign). With a partner: exchanged with it between jobs, until the next pause.
        bool touch = false;
    };
    // A name a job writes (its report, its index) and where a link planted there points.
    struct Plant {
        std::string name;
        std::string target;
    };

    ~SendingNeighbour() { stop(); }

    bool start(const std::string& login, const std::vector<Source>& sources, const std::string& reportName,
               const std::string& reportTarget, unsigned seed) {
        return start(login, sources, std::vector<Plant>{{reportName, reportTarget}}, seed);
    }
    bool start(const std::string& login, const std::vector<Source>& sources, const std::vector<Plant>& plants,
               unsigned seed) {
        struct passwd* pw = getpwnam(login.c_str());
        if (!pw) return false;
        uid_t uid = pw->pw_uid;
        gid_t gid = pw->pw_gid;
        // Its groups are looked up now: the child of a threaded process only makes system calls.
        int ngroups = 64;
        std::vector<gid_t> groups(ngroups);
        if (getgrouplist(login.c_str(), gid, groups.data(), &ngroups) < 0) return false;
        groups.resize((size_t)ngroups);
        int out[2], ctl[2], ack[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        if (pipe2(ctl, O_CLOEXEC) != 0 || pipe2(ack, O_CLOEXEC) != 0) return false;
        _pid = fork();
        if (_pid < 0) return false;
        if (_pid == 0) {
            close(out[0]);
            close(ctl[1]);
            close(ack[0]);
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(2);
            Counts c = run(sources, plants, seed, ctl[0], ack[1]);
            ssize_t w = write(out[1], &c, sizeof c);
            _exit(w == (ssize_t)sizeof c ? 0 : 1);
        }
        close(out[1]);
        close(ctl[0]);
        close(ack[1]);
        _out = out[0];
        _ctl = ctl[1];
        _ack = ack[0];
        return true;
    }
    // Both wait for the neighbour's word, bounded by the stretched wait for a busy machine.
    bool pause() { return tell('p'); }
    bool resume() { return tell('r'); }
    Counts stop() {
        Counts c;
        if (_pid <= 0) return c;
        close(_ctl);  // the end of its orders: it undoes what it did and says what it counted
        ssize_t n = read(_out, &c, sizeof c);
        if (n != (ssize_t)sizeof c) c = Counts();
        waitpid(_pid, nullptr, 0);
        close(_out);
        close(_ack);
        _pid = 0;
        _out = _ctl = _ack = -1;
        return c;
    }

private:
    bool tell(char order) {
        if (_pid <= 0 || write(_ctl, &order, 1) != 1) return false;
        struct pollfd pf = {_ack, POLLIN, 0};
        char got = 0;
        return poll(&pf, 1, testwait::ms(10000)) == 1 && read(_ack, &got, 1) == 1 && got == order;
    }

    // Reads what inotify queued and says whether any of it was a walk; *wd: the watch of its last
    // event.
    static bool drain(int in, std::vector<char>& buf, int* wd = nullptr) {
        bool any = false;
        ssize_t n;
        while ((n = read(in, buf.data(), buf.size())) > 0) {
            any = true;
            for (ssize_t at = 0; at + (ssize_t)sizeof(struct inotify_event) <= n;) {
                const struct inotify_event* e = (const struct inotify_event*)(buf.data() + at);
                if (wd) *wd = e->wd;
                at += (ssize_t)sizeof(struct inotify_event) + e->len;
            }
        }
        return any;
    }

    static Counts run(const std::vector<Source>& sources, const std::vector<Plant>& plants, unsigned seed,
                      int ctl, int ack) {
        Counts c;
        std::mt19937 rng(seed);
        int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        std::vector<char> buf(65536);
        auto touch = [&](const Source& s) {
            size_t slash = s.path.rfind('/');
            std::string record =
                s.path.substr(0, slash + 1) + "." + s.path.substr(slash + 1) + ".qibrane-installed";
            std::string aside = s.path + ".nb" + std::to_string(rng() % 100000);
            if (rng() % 2 == 0 ? unlink(record.c_str()) == 0
                               : rename(s.path.c_str(), aside.c_str()) == 0 &&
                                     rename(aside.c_str(), s.path.c_str()) == 0)
                c.touched++;
        };
        // Exchanged between jobs, undone at the next pause.
        std::vector<const Source*> held;
        auto undoHeld = [&] {
            for (const Source* s : held)
                renameat2(AT_FDCWD, s->path.c_str(), AT_FDCWD, s->partner.c_str(), RENAME_EXCHANGE);
            held.clear();
        };
        for (;;) {
            // The sources as their paths name them now; a watch follows the folder it was put on.
            std::vector<int> wds;
            for (const Source& s : sources) wds.push_back(inotify_add_watch(in, s.path.c_str(), IN_OPEN | IN_ACCESS));
            struct pollfd pf[2] = {{in, POLLIN, 0}, {ctl, POLLIN, 0}};
            int ready = poll(pf, 2, 20);
            if (ready > 0 && pf[1].revents) {
                char order = 0;
                if (read(ctl, &order, 1) != 1) break;
                if (order == 'p') {
                    undoHeld();
                    if (write(ack, &order, 1) != 1) break;
                    if (read(ctl, &order, 1) != 1) break;
                }
                drain(in, buf);
                // Between two jobs: the moves that wait for the next one.
                for (const Source& s : sources) {
                    if (!s.touch || rng() % 2 != 0) continue;
                    if (s.partner.empty()) {
                        touch(s);
                    } else if (renameat2(AT_FDCWD, s.path.c_str(), AT_FDCWD, s.partner.c_str(),
                                         RENAME_EXCHANGE) == 0) {
                        c.exchanged++;
                        held.push_back(&s);
                    }
                }
                if (write(ack, &order, 1) != 1) break;
                continue;
            }
            int wd = -1;
            bool walked = ready > 0 && (pf[0].revents & POLLIN) && drain(in, buf, &wd);
            if (walked) c.events++;
            // A walk just started (or now and then none did): one move on one source. A job that
            // just opened something in a destination has it exchanged, half the time, before it
            // commits there.
            if (!walked && rng() % 8 != 0) continue;
            size_t which = rng() % sources.size();
            bool examined = false;
            for (size_t i = 0; i < wds.size(); i++)
                if (wds[i] == wd && sources[i].anytime && rng() % 2 == 0) {
                    which = i;
                    examined = true;
                }
            const Source& s = sources[which];
            if (s.touch && s.partner.empty()) {
                touch(s);
                continue;
            }
            if (std::find(held.begin(), held.end(), &s) != held.end()) continue;
            int kind = examined ? 1 : (int)(rng() % 3);
            std::string away = s.path + ".nb" + std::to_string(rng() % 100000);
            if (kind == 0 && !s.link.empty() && rename(s.path.c_str(), away.c_str()) == 0) {
                if (symlink(s.link.c_str(), s.path.c_str()) == 0) c.swapped++;
                usleep((useconds_t)(rng() % 20000));
                unlink(s.path.c_str());
                rename(away.c_str(), s.path.c_str());
            } else if (kind == 1 && (walked || s.anytime) && !s.partner.empty() &&
                       renameat2(AT_FDCWD, s.path.c_str(), AT_FDCWD, s.partner.c_str(), RENAME_EXCHANGE) ==
                           0) {
                c.exchanged++;
                size_t at = (size_t)(&s - &sources[0]);
                if (at < 8) c.exchangedOf[at]++;
                // A destination stays exchanged long enough for a job to act on it.
                usleep((useconds_t)(rng() % (s.anytime ? 200000 : 20000)));
                renameat2(AT_FDCWD, s.path.c_str(), AT_FDCWD, s.partner.c_str(), RENAME_EXCHANGE);
            } else if (!plants.empty()) {
                const Plant& p = plants[rng() % plants.size()];
                if (p.name.empty()) continue;
                unlink(p.name.c_str());
                if (symlink(p.target.c_str(), p.name.c_str()) == 0) c.planted++;
            }
        }
        undoHeld();
        close(in);
        return c;
    }

    pid_t _pid = 0;
    int _out = -1;
    int _ctl = -1;
    int _ack = -1;
};

#endif
