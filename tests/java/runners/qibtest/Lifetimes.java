package qibtest;

import com.drel.qibrane.ClassEnumeration;
import com.drel.qibrane.DirName;
import com.drel.qibrane.DirectoryEnumeration;
import com.drel.qibrane.DirectoryImpl;
import com.drel.qibrane.FutureResult;
import com.drel.qibrane.FutureResultListener;
import com.drel.qibrane.QibInputStream;
import com.drel.qibrane.QibOutputStream;
import java.util.TreeSet;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

// What an application does with the binding's objects at awkward moments: futures closed before
// their reply, streams closed from one thread while another reads or writes them, and work done
// inside FutureResult.setListener. Each method describes the outcome as text.
public class Lifetimes {
    static String describe(Throwable t) {
        return t.getMessage() != null ? t.getClass().getSimpleName() + ": " + t.getMessage()
                                      : t.getClass().getSimpleName();
    }

    // n executes of op, each closed at once; the number that had completed before their close.
    public static String closeBeforeReply(DirectoryImpl d, String name, String op, int n) {
        int completed = 0;
        try {
            for (int i = 0; i < n; i++) {
                FutureResult f = d.execute(new DirName(name), new RecordingFutureListener(false), op, null);
                if (f.isComplete()) completed++;
                f.close(f._nativePtr);
            }
        } catch (Exception x) {
            return describe(x);
        }
        return "closed " + n + " completed " + completed;
    }

    // Rounds of a waiter on an execute that op holds, closed from this thread after pauseMs, each
    // followed by n ordinary executes of plain. The distinct outcomes: what waitFor gave and whether
    // the waiter was back within a second of the close.
    public static String waitWhileClosed(DirectoryImpl d, String name, String op, String plain, int rounds,
                                         int n, long pauseMs) {
        TreeSet<String> outcomes = new TreeSet<>();
        try {
            for (int i = 0; i < rounds; i++) {
                FutureResult f = d.execute(new DirName(name), null, op, null);
                String[] got = {"none"};
                long[] back = {0};
                Thread waiter = new Thread(() -> {
                    try {
                        got[0] = "waitFor " + f.waitFor(4000);
                    } catch (Exception x) {
                        got[0] = describe(x);
                    }
                    back[0] = System.nanoTime();
                });
                waiter.start();
                Thread.sleep(pauseMs);
                long closed = System.nanoTime();
                f.close(f._nativePtr);
                waiter.join(20000);
                if (waiter.isAlive()) return "waiter still blocked after the close";
                long ms = (back[0] - closed) / 1000000;
                outcomes.add(got[0] + (ms < 1000 ? " at the close" : " " + ms + " ms after the close"));
                for (int k = 0; k < n; k++) {
                    FutureResult g = d.execute(new DirName(name), null, plain, null);
                    if (!g.waitFor(20000)) return "an ordinary execute did not complete";
                    g.close(g._nativePtr);
                }
            }
        } catch (Exception x) {
            return describe(x);
        }
        return String.join(",", outcomes);
    }

    // A user thread that runs use again and again while this thread runs close after pauseMs. What
    // the user met: "used" when every use ran, else what one threw.
    public static String useWhileClosed(Runnable use, Runnable close, long pauseMs) throws InterruptedException {
        String[] got = {"used"};
        java.util.concurrent.atomic.AtomicBoolean stop = new java.util.concurrent.atomic.AtomicBoolean();
        Thread user = new Thread(() -> {
            try {
                while (!stop.get()) use.run();
            } catch (Exception x) {
                got[0] = describe(x);
            }
        });
        user.start();
        Thread.sleep(pauseMs);
        close.run();
        // A few more uses after the close: they find no object.
        Thread.sleep(20);
        stop.set(true);
        user.join(20000);
        return user.isAlive() ? "user still busy after the close" : got[0];
    }

    // Rounds of a search result and a class list walked by one thread and closed by this one. The
    // distinct outcomes, each with what the walks find after the close.
    public static String walkWhileClosed(DirectoryImpl d, String found, String listed, int rounds, long pauseMs) {
        TreeSet<String> outcomes = new TreeSet<>();
        try {
            for (int i = 0; i < rounds; i++) {
                DirectoryEnumeration e = d.search(new DirName(found), false, null);
                outcomes.add("search " + useWhileClosed(() -> {
                    if (e.next()) {
                        e.getName();
                        e.getAttributes();
                        e.getAcl();
                    }
                }, () -> e.close(e._nativePtr), pauseMs) + " then " + e.next() + " " + e.getName());
                ClassEnumeration c = d.list(new DirName(listed));
                outcomes.add("list " + useWhileClosed(() -> {
                    if (c.next()) c.get();
                }, () -> c.close(c._nativePtr), pauseMs) + " then " + c.next() + " " + c.get());
            }
        } catch (Exception x) {
            return describe(x);
        }
        return String.join(",", outcomes);
    }

    // A delivered alert read by one thread and closed by this one; what the reader met.
    public static String readAlertWhileClosed(com.drel.qibrane.alert.Alert a, long pauseMs) throws InterruptedException {
        return useWhileClosed(() -> {
            a.getGuid();
            a.getArgs();
            a.getCreatedBy();
            a.getAttributes();
        }, () -> a.close(a.nativePtr), pauseMs) + " then " + a.getGuid();
    }

    // An alert reported by one thread and closed by this one; what the reporter met.
    public static String reportAlertWhileClosed(com.drel.qibrane.monitor.Alert a, long pauseMs) throws InterruptedException {
        long p = a.nativePtr;
        return useWhileClosed(() -> {
            a.update(2, 7, "msg.id", null);
            a.addAttribute("k", new com.drel.qibrane.Attribute("v"));
        }, () -> a.close(p), pauseMs);
    }

    // While an execute's setListener runs, a second thread's execute must complete and reach its
    // listener: "fired", or "blocked" when it did not within the time given.
    public static String completeDuringSetListener(DirectoryImpl d, String name, long ms) {
        CountDownLatch fired = new CountDownLatch(1);
        String[] outcome = {"hook not run"};
        Thread[] other = {null};
        FutureResult[] inner = {null};
        FutureResult.setListenerHook = f -> {
            FutureResult.setListenerHook = null;
            other[0] = new Thread(() -> {
                try {
                    inner[0] = d.execute(new DirName(name), r -> fired.countDown(), "__force_reset", null);
                } catch (Exception x) {
                    outcome[0] = describe(x);
                }
            });
            other[0].start();
            try {
                outcome[0] = fired.await(ms, TimeUnit.MILLISECONDS) ? "fired" : "blocked";
            } catch (InterruptedException x) {
                outcome[0] = "interrupted";
            }
        };
        try {
            FutureResult outer = d.execute(new DirName(name), null, "__force_reset", null);
            if (!outer.waitFor(20000)) return "no completion";
            outer.close(outer._nativePtr);
            if (other[0] != null) other[0].join(20000);
            if (inner[0] != null) {
                inner[0].waitFor(20000);
                fired.await(20000, TimeUnit.MILLISECONDS);
                inner[0].close(inner[0]._nativePtr);
            }
        } catch (Exception x) {
            return describe(x);
        } finally {
            FutureResult.setListenerHook = null;
        }
        return outcome[0];
    }

    // An execute of op whose listener takes callMs, closed at a moment how names: "hook" (this thread,
    // while the host's close hook completes it), "during" (the call under way), "twice" (two threads
    // during the call), "inside" (by the listener itself), "queued" (completed, its call still behind
    // another listener's, which waits for the close), "locked" (another thread holds the future's
    // lock), "timeout" (its time-out fails it, closed during the call). Per close: whether the
    // listener was never heard, heard before the close returned, or heard after it.
    public static String closeWhileHeard(DirectoryImpl d, String name, String op, String how, long callMs) {
        AtomicInteger state = new AtomicInteger();
        CountDownLatch started = new CountDownLatch(1);
        String[] inside = {""};
        FutureResult blocker = null;
        CountDownLatch unblock = new CountDownLatch(1);
        TreeSet<String> outcomes = new TreeSet<>();
        try {
            if (how.equals("queued")) {
                CountDownLatch blocking = new CountDownLatch(1);
                blocker = d.execute(new DirName(name), r -> {
                    blocking.countDown();
                    try {
                        unblock.await(20000, TimeUnit.MILLISECONDS);
                    } catch (InterruptedException x) {
                        Thread.currentThread().interrupt();
                    }
                }, "ping", null);
                if (!blocking.await(20000, TimeUnit.MILLISECONDS)) return "blocker not heard";
            }
            FutureResult f = d.execute(new DirName(name), r -> {
                state.set(1);
                started.countDown();
                if (how.equals("inside")) {
                    r.close(r._nativePtr);
                    inside[0] = "closed inside,";
                }
                pause(callMs);
                state.set(2);
            }, op, null);
            java.util.List<Integer> at = java.util.Collections.synchronizedList(new java.util.ArrayList<>());
            Runnable close = () -> {
                f.close(f._nativePtr);
                at.add(state.get());
            };
            if (how.equals("timeout")) f.setTimeout(1);
            if (!how.equals("hook") && !how.equals("queued") && !how.equals("locked")
                && !started.await(20000, TimeUnit.MILLISECONDS))
                return "not heard";
            if (how.equals("queued") || how.equals("locked")) {
                if (!f.waitFor(20000)) return "no completion";
            }
            if (how.equals("twice")) {
                Thread other = new Thread(close);
                other.start();
                close.run();
                other.join(20000);
            } else if (how.equals("locked")) {
                CountDownLatch locked = new CountDownLatch(1);
                Thread holder = new Thread(() -> {
                    f.lock();
                    locked.countDown();
                    pause(callMs);
                    f.unlock();
                });
                holder.start();
                locked.await(20000, TimeUnit.MILLISECONDS);
                close.run();
                holder.join(20000);
            } else if (!how.equals("inside")) {
                close.run();
            }
            unblock.countDown();
            // Time for a late call to show.
            pause(callMs * 4);
            int last = state.get();
            if (how.equals("inside")) return inside[0] + (last == 2 ? "heard" : "state " + last);
            for (int s : at)
                outcomes.add(s == 0 && last == 0 ? "never heard"
                             : s == 2 ? "heard before close returned" : "heard after close returned");
            if (blocker != null) blocker.close(blocker._nativePtr);
        } catch (Exception x) {
            return describe(x);
        } finally {
            unblock.countDown();
        }
        return String.join(",", outcomes);
    }

    // An execute of op closed by application code inside its setListener, after its completion when
    // completed is set (the worker finds no Java future stored yet then). Whether its listener was heard.
    public static String closeInSetListener(DirectoryImpl d, String name, String op, boolean completed) {
        AtomicInteger heard = new AtomicInteger();
        String[] outcome = {"hook not run"};
        FutureResult.setListenerHook = f -> {
            FutureResult.setListenerHook = null;
            if (completed && !f.waitFor(20000)) {
                outcome[0] = "no completion";
                return;
            }
            // Time for the worker to meet the completion.
            pause(300);
            f.close(f._nativePtr);
            outcome[0] = "closed";
        };
        try {
            FutureResult f = d.execute(new DirName(name), r -> heard.incrementAndGet(), op, null);
            pause(600);
            f.close(f._nativePtr);
        } catch (Exception x) {
            return describe(x);
        } finally {
            FutureResult.setListenerHook = null;
        }
        return outcome[0] + (heard.get() == 0 ? ", never heard" : ", heard");
    }

    static void pause(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException x) {
            Thread.currentThread().interrupt();
        }
    }

    // Rounds of a reader blocked in a read that nothing feeds, ended by a close from this thread
    // (internalClose, or close with the address on odd rounds). The distinct outcomes of the reads.
    public static String readWhileClosed(DirectoryImpl d, String name, int rounds, long pauseMs) {
        TreeSet<String> outcomes = new TreeSet<>();
        try {
            for (int i = 0; i < rounds; i++) {
                QibInputStream in = new QibInputStream();
                in.internalOpen(d, new DirName(name), null);
                String[] got = {"none"};
                Thread reader = new Thread(() -> {
                    try {
                        got[0] = String.valueOf(in.internalRead(new byte[16], 0, 16));
                    } catch (Exception x) {
                        got[0] = describe(x);
                    }
                });
                reader.start();
                Thread.sleep(pauseMs);
                if (i % 2 == 0)
                    in.internalClose();
                else
                    in.close(in.nativePtr);
                reader.join(20000);
                if (reader.isAlive()) return "reader still blocked after the close";
                outcomes.add(got[0]);
                // Every native after the close behaves as without a stream.
                if (in.internalRead(new byte[4], 0, 4) != -1) return "a read after the close found a stream";
            }
        } catch (Exception x) {
            return describe(x);
        }
        return String.join(",", outcomes);
    }

    // Rounds of a writer sending size bytes while this thread closes the stream. The distinct
    // outcomes of the writes and the closes.
    public static String writeWhileClosed(DirectoryImpl d, String name, int rounds, int size, long pauseMs) {
        TreeSet<String> outcomes = new TreeSet<>();
        try {
            for (int i = 0; i < rounds; i++) {
                QibOutputStream out = new QibOutputStream();
                out.openInternal(d, new DirName(name), 0644);
                String[] got = {"none"};
                Thread writer = new Thread(() -> {
                    try {
                        out.writeInternal(new byte[size], 0, size);
                        got[0] = "written";
                    } catch (Exception x) {
                        got[0] = describe(x);
                    }
                });
                writer.start();
                Thread.sleep(pauseMs);
                String closed = "closed";
                try {
                    if (i % 2 == 0)
                        out.closeInternal();
                    else
                        out.close(out.nativePtr);
                } catch (Exception x) {
                    closed = "close " + describe(x);
                }
                writer.join(20000);
                if (writer.isAlive()) return "writer still busy after the close";
                outcomes.add("write " + got[0]);
                outcomes.add(closed);
                out.writeInternal(new byte[4], 0, 4);
            }
        } catch (Exception x) {
            return describe(x);
        }
        return String.join(",", outcomes);
    }
}
