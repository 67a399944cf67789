// The per-thread event loop: descriptor events, one-shot timers and cross-thread wake-ups.
// Nothing else in the system waits on descriptors; everything registers events here.
#ifndef QIB_RUNTIME_EVENT_H
#define QIB_RUNTIME_EVENT_H

#include <sys/time.h>

#include <atomic>
#include <unordered_map>
#include <vector>

#include "runtime/sem.h"

class Event;
class ThreadContext;
struct epoll_event;

// Trace lines of the loop; false unless set from outside.
extern bool _event_debug;
// Next free thread slot of the liveness page.
extern std::atomic<int> _critical_tc_index;

class EventHandler {
public:
    virtual ~EventHandler() {}
    // Called on the thread that owns the event, inside that thread's Reactor::run. The handler may
    // destroy other events of its thread, but not the event it was called for.
    virtual void handleEvent(Event* e) = 0;
};

// Base of the three event kinds. An event belongs to the context of the thread that constructed it
// and must be destroyed on that thread.
class Event {
public:
    explicit Event(EventHandler* h) : handler(h), firing(false), _enabled(true), _gone(NULL) {}
    virtual ~Event() {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // A disabled event does not fire. Owner thread, except for timers (any thread).
    virtual void enabled(bool on) { _enabled = on; }
    bool isEnabled() const { return _enabled; }
    // Calls the handler with this event when there is one.
    void doHandleEvent() {
        if (handler) handler->handleEvent(this);
    }

    EventHandler* handler;
    // True while the handler of this event runs.
    bool firing;

protected:
    friend class ThreadContext;
    // Runs the handler with the firing flag around it; false when the handler destroyed the event,
    // which must then not be touched again.
    bool fire();
    // Called by a destructor: reports destruction from inside the event's own handler.
    void noteDestroyed();

    std::atomic<bool> _enabled;
    // Points at the dispatcher's flag while the handler runs.
    bool* _gone;
};

// Readiness of one descriptor in one mode. Constructed and destroyed on the owning thread.
class FdEvent : public Event {
public:
    // A background rank's bits above this one are its stage: stages are served in order, and the
    // groups take turns within one.
    static const int kStageShift = 60;
    static const unsigned long long kClassBit = 1ULL << 63;
    enum { READ = 1, WRITE = 2, EXCEPTION = 4 };
    // mode is exactly one of READ, WRITE, EXCEPTION. Links the event at the newest end of the
    // calling thread's descriptor list.
    FdEvent(EventHandler* handler, int fd, int mode);
    ~FdEvent();
    // Owner thread: also changes what the loop waits for on fd.
    void enabled(bool on) override;

    // Fixed for the event's life: the wait is registered under them.
    int fd;
    int mode;
    // Owner thread. While *flag is true (any thread may change it) the event is served after the
    // others ready in a pass, and only within a small share of the pass's time: work that anyone may
    // cause at will (a handshake of a link from anywhere) waits behind the rest, never the other way.
    // Of background events, those of lower rank go first. Those of one group (a link's peer address,
    // 0: none) take turns with the other groups' among the ready ones of a pass: each group's
    // lowest-ranked first, then each group's next, so that no group waits for how many it has ready.
    // A group's top bit is its class (a known address's): within a stage above the first, the two
    // classes' turns alternate, from one pass to the next too, so that neither class's number of
    // groups shuts the other out.
    void setBackground(const std::atomic<bool>* flag, long long rank = 0, unsigned long long group = 0) {
        _background = flag;
        _rank = rank;
        _group = group;
    }
    bool inBackground() const { return _background && _background->load(std::memory_order_relaxed); }

private:
    friend class ThreadContext;
    const std::atomic<bool>* _background = nullptr;
    long long _rank = 0;
    unsigned long long _group = 0;
    // Its turn among its group's ready events in this pass, and among its class's at that turn.
    unsigned _turn = 0;
    unsigned _classTurn = 0;
    // When its group was last served in a stage above the first (0: not lately).
    unsigned long long _groupServedAt = 0;
    // The flag as read when the event was found ready: the pass sorts and budgets by this.
    bool _backgroundNow = false;
    FdEvent* _prev;
    FdEvent* _next;
    ThreadContext* _tc;
    // Position in the descriptor list: grows towards the newest end, renewed when the event moves
    // there, so ready events sort into scan order without walking the list.
    unsigned long long _seq;
    // Index in the context's ready set, -1 when not in it.
    int _readyAt;
};

// One-shot millisecond timer. Constructed and destroyed on the owning thread; set, reset and
// enabled may be called from any thread.
class TimerEvent : public Event {
public:
    explicit TimerEvent(EventHandler* handler);
    ~TimerEvent();

    // Arms the timer to fire ms milliseconds from now; a scheduled timer moves to the new deadline.
    // From its own handler the timer is re-armed once the handler returns.
    void set(int ms);
    void reset(int ms) { set(ms); }
    // Disabling does not unschedule: the timer then passes its deadline silently.
    void enabled(bool on) override;
    bool isScheduled();

private:
    friend class ThreadContext;
    // Place in the owner's timer heap, -1 when not scheduled; _order ranks equal deadlines by when
    // they were set.
    long _heapAt;
    unsigned long long _order;
    // Monotonic deadline.
    struct timeval _deadline;
    bool _scheduled;
    bool _rearmed;
    // Loop pass in which the timer was re-armed from its handler; it does not fire in that pass.
    unsigned _rearmPass;
    ThreadContext* _owningContext;
};

// Cross-thread wake-up: fires on the owning thread while its read count is below its write count.
class CountEvent : public Event {
public:
    explicit CountEvent(EventHandler* handler);
    ~CountEvent();

    // Any thread: raises the write count, then wakes the owning loop.
    void advanceWriteCount();
    // Owner thread, usually from the handler: raises the read count.
    void advanceReadCount();

private:
    friend class ThreadContext;
    uint32_t _writeCount;
    uint32_t _readCount;
    CriticalBlock _lock;
    CountEvent* _prev;
    CountEvent* _next;
    ThreadContext* _owningContext;
};

// 1 when a is later than b, -1 when earlier, 0 when equal.
int TCOMP(const struct timeval* a, const struct timeval* b);

// One event loop per thread. Made on first use; it lives while its thread runs and while any
// event still refers to it, and is freed (wake-up pipe closed) after both have ended.
class ThreadContext {
public:
    // The calling thread's context, made on first use.
    static ThreadContext* get();
    // The calling thread's context, or NULL when it has none; makes nothing.
    static ThreadContext* current();

    // Runs the loop for ms milliseconds (negative: without end). Owner thread only.
    void run(int ms);
    // Wakes the loop from any thread; at most one wake-up byte is pending at a time.
    void nudge();
    // Gives the context the next thread slot of the liveness page under name.
    void addPerf(const char* name);

    // The two firing passes of the loop, owner thread only. now is on the monotonic clock.
    void fireExpiredTimers(struct timeval* now);
    void fireExpiredCounts();

    void schedule(FdEvent* e);
    void unschedule(FdEvent* e);
    void schedule(TimerEvent* t);
    void unschedule(TimerEvent* t);
    void schedule(CountEvent* c);
    void unschedule(CountEvent* c);
    // Inserts t by deadline, behind equal deadlines; the timer lock is held.
    void _schedule(TimerEvent* t);

    // Liveness slot, -1 while the context has none.
    int perfIndex() const { return _perfIndex; }

    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;

private:
    friend class TimerEvent;
    friend class CountEvent;
    friend class FdEvent;

    ThreadContext();
    ~ThreadContext();
    static void makeKey();
    static void threadEnded(void* p);
    void addRef() { _refs.fetch_add(1); }
    void releaseRef();
    bool ended() const { return _ended.load(); }

    // What the waiting back end knows of one descriptor number: the events on it and what is
    // registered for it. Indexed by descriptor.
    struct FdSlot {
        std::vector<FdEvent*> events;
        // Modes of the enabled events, and the modes the kernel holds a registration for.
        unsigned char interest = 0;
        unsigned char registered = 0;
        // The descriptor cannot be waited on (a regular file): it counts as ready for reading and
        // writing, as a plain poll would report it.
        bool unwaitable = false;
        // Modes found ready by the wait of generation readyGen and not yet taken by an event.
        unsigned char readyModes = 0;
        unsigned readyGen = 0;
        // The kernel's registration is to be brought in line with interest before the next wait.
        bool dirty = false;
    };

    // The one call that waits on descriptors: fills the ready set from the enabled descriptor
    // events and notes the wake-up pipe, waiting at most wait (NULL: without limit). Returns the
    // number of distinct ready (descriptor, mode) pairs, the pipe included, 0 on time-out, negative
    // (errno set) when the wait failed. Defined in the back-end file with the registration calls.
    int waitForEvents(const struct timeval* wait);
    // Registration, owner thread: an event joins or leaves its descriptor's slot; updateInterest
    // brings the kernel's registration in line with the enabled events, and with force registers
    // again even when nothing seems to change (the number may name a new file since).
    void watch(FdEvent* e);
    void unwatch(FdEvent* e);
    void updateInterest(int fd, bool force);
    // Brings the kernel's registration of fd in line with its slot's interest.
    void applyInterest(int fd, bool force);
    // Registers what changed since the last wait.
    void flushInterest();
    void openBackend();
    void reopenAfterFork();
    // Puts the enabled events of slot fd that wait for one of modes into the ready set.
    void collectReady(int fd, unsigned modes);
    void dispatchDescriptors(int ready);
    void moveToNewest(FdEvent* e);
    void stamp();
    void unstamp();

    // Scheduled timers as a binary heap on (deadline, order set), so that setting one costs
    // O(log timers) however many connections keep heartbeat and lost timers.
    std::vector<TimerEvent*> _timers;
    unsigned long long _timerOrder;
    TimerEvent* firstTimer() const { return _timers.empty() ? NULL : _timers[0]; }
    static bool timerBefore(const TimerEvent* a, const TimerEvent* b);
    void timerSiftUp(size_t i);
    void timerSiftDown(size_t i);
    FdEvent* _fdOldest;
    FdEvent* _fdNewest;
    CountEvent* _countHead;
    CriticalBlock _timerLock;
    bool _listChanged;
    // Raised whenever the count list changes, so that a firing pass can start again.
    unsigned _countListGen;
    unsigned _timerPass;
    int _pipeFd[2];
    bool _armed;
    CriticalBlock _wakeLock;
    int _perfIndex;
    std::atomic<int> _refs;
    std::atomic<bool> _ended;
    // Waiting back end: the kernel's interest set, the descriptor slots, the descriptors that
    // cannot be waited on, and the fork generation the interest set belongs to.
    int _waitFd;
    unsigned _forkGen;
    std::vector<FdSlot> _slots;
    std::vector<int> _unwaitable;
    std::vector<int> _dirty;
    std::vector<struct epoll_event> _waitBuf;
    // Ready events of the last wait in scan order; fired and destroyed ones become NULL. _readyGen
    // names the wait that filled it, so a nested run is seen by the dispatch it interrupted.
    std::vector<FdEvent*> _ready;
    // Scratch of the wait: the ready background events that have a group.
    std::vector<FdEvent*> _grouped;
    // The class whose turn comes first among grouped events of a stage above the first: the other
    // one than the class last served.
    unsigned _firstClass = 0;
    // Groups served lately in a stage above the first, with when (a serial): among those of one class
    // at one turn, the one served longest ago goes first. Forgotten all at once when it grows past a
    // bound (a flood of addresses used once): the groups then start even again.
    std::unordered_map<unsigned long long, unsigned long long> _groupServed;
    unsigned long long _servedSerial = 0;
    unsigned _readyGen;
    bool _nudged;
    unsigned long long _nextSeq;
};

class Reactor {
public:
    // Runs the calling thread's context for ms milliseconds; negative runs it without end.
    static void run(int ms) { ThreadContext::get()->run(ms); }
};

#endif
