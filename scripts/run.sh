#!/usr/bin/env bash
# Builds what the run needs (the daemon, its runtime library, the launcher that the install step
# copies too, and the stand-in for the server's own side), installs into ./run, writes the
# configuration of a primary server there once (free loopback ports; LOCK_USER is the caller when not
# root) and runs qibraned in the foreground. Ctrl-C or SIGTERM stops it. QIB_JOBS sets the build's
# parallel jobs (the machine's processors by default). One daemon per tree: a second run while one
# runs from ./run says so and starts nothing.
#
# QIB_AGENT_OF=<first tree> makes this tree's daemon, on ports of its own, an agent of the domain
# that the first tree's run/ serves (which must have started once, to have made its certificate):
# its configuration calls home to that server, and the server's certificate is copied into
# run/security/servers/ at each start. QIB_STANDBY_OF=<first tree> makes it that server's standby
# (an agent that also replicates from it, through the stand-in of the server's replication side).
# Only this tree's one daemon is started; the first tree is only read.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
run="$root/run"
build=${QIB_BUILD_DIR:-$root/build}

# The daemon keeps the path of its configuration in 131 characters and refuses a longer one: a tree
# whose run/qibrane.conf is longer would build, then never start. Refused before anything is built.
conf_limit=131
if [ "${#run}" -gt $((conf_limit - 13)) ]; then
    echo "run: this checkout is too deep: $run/qibrane.conf is $((${#run} + 13)) characters, and qibraned" \
        "takes a configuration path of at most $conf_limit; move the checkout to a path of at most" \
        "$((conf_limit - 17)) characters (it is ${#root} now)" >&2
    exit 2
fi

# The tree and the daemon's program as /proc names a process's: by their physical paths.
tree_phys=$(cd "$root" && pwd -P)
daemon_exe="$tree_phys/run/bin/qibraned"

# The first process that runs this tree's daemon, of the pids given or of all: also one that holds no
# lock of the tree (started by hand with -fg, a daemon-mode child whose watchdog went), and one whose
# ./run was removed, renamed inside the tree or moved out of it. Its program is run/bin/qibraned
# (removed or not) or bin/qibraned of a folder of the tree. Or it is a qibraned elsewhere, run by
# root, by this user or by the tree's owner, that this tree's run/ ties to: an argument naming
# something there (a relative program or -conf taken from the folder it started in, or works in),
# the INSTALLPATH of its configuration, its working folder, or a file it holds open (its lock).
# Another user's qibraned counts only by its program: anyone may start a program of that name whose
# arguments name this tree, and a tree nested in this one runs a daemon of its own. One pass over
# /proc in one process: a process per process took seconds on a busy machine.
tree_daemon() {
    perl -e '
        use Fcntl;
        my ($daemon, $tree, $runLogical, @pids) = @ARGV;
        # A path with its "." and ".." taken out, by its text.
        sub clean {
            my @parts;
            for my $p (split m{/}, $_[0]) {
                next if $p eq "" || $p eq ".";
                if ($p eq "..") { pop @parts; next; }
                push @parts, $p;
            }
            return "/" . join("/", @parts);
        }
        my @runs = (clean($runLogical), clean("$tree/run"));
        my %trusted = (0 => 1, $< => 1);
        my @treeStat = stat($tree);
        $trusted{$treeStat[4]} = 1 if @treeStat;
        sub inside { my ($path, $dir) = @_; return $path eq $dir || index($path, "$dir/") == 0; }
        sub inRun {
            my ($path) = @_;
            return 0 unless defined $path;
            $path = clean($path);
            for my $r (@runs) { return 1 if inside($path, $r); }
            return 0;
        }
        # path as a process named it, from folder dir when relative (undef when there is none).
        sub from {
            my ($path, $dir) = @_;
            return $path if $path =~ m{^/};
            return defined $dir ? "$dir/$path" : undef;
        }
        # The INSTALLPATH a configuration file sets (the last one), read without waiting on anything
        # that is not a plain file.
        sub installOf {
            my ($conf) = @_;
            return undef unless defined $conf && -f $conf;
            sysopen(my $f, $conf, O_RDONLY | O_NONBLOCK) or return undef;
            return undef unless -f $f;
            my $text = "";
            sysread($f, $text, 65536);
            my $found;
            for my $line (split /\n/, $text) {
                next unless $line =~ /^\s*INSTALLPATH=(.*?)\s*$/;
                my $v = $1;
                if ($v =~ /^\x27(.*)\x27$/) {
                    $v = $1;
                    $v =~ s/\x27\\\x27\x27/\x27/g;
                } elsif ($v =~ /^"(.*)"$/) {
                    $v = $1;
                }
                $found = $v;
            }
            return $found;
        }
        sub ours {
            my ($pid) = @_;
            my $exe = readlink("/proc/$pid/exe");
            if (defined $exe) {
                $exe =~ s/ \(deleted\)$//;
                return 1 if $exe eq $daemon;
                if (index($exe, "$tree/") == 0) {
                    my $rest = substr($exe, length($tree) + 1);
                    return 1 if $rest =~ m{^[^/]+/bin/qibraned$};
                }
                return 0 if $exe !~ m{/qibraned$};
            } else {
                # A process of another user: its name and arguments are still readable.
                open(my $c, "<", "/proc/$pid/comm") or return 0;
                my $comm = <$c> // "";
                chomp $comm;
                return 0 if $comm ne "qibraned";
            }
            open(my $s, "<", "/proc/$pid/status") or return 0;
            my @uids;
            while (my $line = <$s>) { @uids = split /\s+/, $1 if $line =~ /^Uid:\s*(.*)$/; }
            return 0 if @uids < 2 || !$trusted{$uids[0]} || !$trusted{$uids[1]};
            my $cwd = readlink("/proc/$pid/cwd");
            my $started;
            if (open(my $e, "<", "/proc/$pid/environ")) {
                local $/;
                for my $v (split /\0/, <$e> // "") { $started = $1 if $v =~ m{^PWD=(/.*)$}; }
            }
            if (open(my $a, "<", "/proc/$pid/cmdline")) {
                local $/;
                my @args = split /\0/, <$a> // "";
                for my $i (0 .. $#args) {
                    my $arg = $args[$i];
                    return 1 if $arg =~ m{^/} && inRun($arg);
                    # The program and its configuration, however they were named.
                    next unless $i == 0 || ($i > 0 && $args[$i - 1] eq "-conf");
                    for my $dir ($cwd, $started) {
                        my $path = from($arg, $dir);
                        next unless defined $path;
                        return 1 if inRun($path);
                        return 1 if $i > 0 && inRun(installOf($path));
                    }
                }
            }
            return 1 if defined $cwd && inRun($cwd);
            if (opendir(my $fds, "/proc/$pid/fd")) {
                for my $fd (readdir $fds) {
                    my $f = readlink("/proc/$pid/fd/$fd");
                    next unless defined $f;
                    $f =~ s/ \(deleted\)$//;
                    return 1 if inRun($f);
                }
            }
            return 0;
        }
        if (!@pids) {
            opendir(my $proc, "/proc") or exit 0;
            @pids = sort { $a <=> $b } grep { /^[0-9]+$/ && $_ != $$ } readdir $proc;
        }
        for my $pid (@pids) {
            if ($pid =~ /^[0-9]+$/ && ours($pid)) { print "$pid\n"; exit 0; }
        }
    ' "$daemon_exe" "$tree_phys" "$run" "$@" 9>&-
}

# What process pid is, for the messages below: "qibraned" when it runs this tree's daemon.
what_runs() {
    local exe
    if [ -n "$(tree_daemon "$1")" ]; then echo qibraned; return; fi
    exe=$(readlink "/proc/$1/exe" 2>/dev/null) || { echo "unknown"; return; }
    basename "${exe% (deleted)}"
}

# The tree's lock, held from here on and, through the exec at the end, by the daemon for as long as it
# runs (the pid written in it stays right across the exec). Children other than the daemon do not
# get it, so that nothing they leave running holds the tree.
mkdir -p "$run"
lock="$run/run.lock"
if ! { exec 9>>"$lock"; } 2>/dev/null; then
    echo "run: cannot open $lock (is qibraned running from this tree as another user?)" >&2
    exit 1
fi
if ! flock -n 9; then
    pid=$(cat "$lock" 2>/dev/null || true)
    case "$(what_runs "${pid:-0}")" in
        qibraned) echo "run: qibraned is already running from this tree (pid $pid); stop it first" >&2 ;;
        *) echo "run: run.sh is already starting qibraned from this tree (pid ${pid:-unknown}); stop it first" >&2 ;;
    esac
    exit 1
fi
echo $$ >"$lock"
# A daemon of this tree started without run.sh holds the lock of its pid file.
if [ -f "$run/pidfile" ]; then
    rc=0
    flock -n -E 200 "$run/pidfile" true 9>&- 2>/dev/null || rc=$?
    if [ "$rc" -eq 200 ]; then
        echo "run: qibraned is already running from this tree (pid $(cat "$run/pidfile" 2>/dev/null)); stop it first" >&2
        exit 1
    fi
fi
pid=$(tree_daemon)
if [ -n "$pid" ]; then
    echo "run: qibraned is already running from this tree (pid $pid); stop it first" >&2
    exit 1
fi

# The value of variable $1 as configuration file $2 sets it last (single quotes as run.sh writes them).
conf_value() {
    sed -n "s/^$1=//p" "$2" | tail -1 | sed "s/^'\(.*\)'\$/\1/"
}

# A second tree: the first tree's domain, its server's port and its certificate, all read before
# anything is built.
role=""
of=""
# Set but empty (a variable of the caller's that expanded to nothing): no tree named, so no primary
# either.
for v in QIB_AGENT_OF QIB_STANDBY_OF; do
    if [ -n "${!v+set}" ] && [ -z "${!v}" ]; then
        echo "run: $v is empty; name the first tree (whose run/ serves the domain), or leave $v unset" \
            "to start this tree as a primary server" >&2
        exit 2
    fi
done
if [ -n "${QIB_AGENT_OF:-}" ] && [ -n "${QIB_STANDBY_OF:-}" ]; then
    echo "run: give QIB_AGENT_OF or QIB_STANDBY_OF, not both" >&2
    exit 2
elif [ -n "${QIB_AGENT_OF:-}" ]; then
    role=agent of=$QIB_AGENT_OF
elif [ -n "${QIB_STANDBY_OF:-}" ]; then
    role=standby of=$QIB_STANDBY_OF
fi
if [ -n "$role" ]; then
    first_conf="$of/run/qibrane.conf"
    if [ "$(cd "$of" 2>/dev/null && pwd -P)" = "$tree_phys" ]; then
        echo "run: $of is this tree; name the tree whose run/ serves the domain" >&2
        exit 2
    fi
    if [ ! -f "$first_conf" ]; then
        echo "run: $first_conf is missing: start run.sh in $of first (without QIB_AGENT_OF or" \
            "QIB_STANDBY_OF), which makes it a primary server" >&2
        exit 2
    fi
    case "$(conf_value SERVERMODE "$first_conf")" in
        primary) ;;
        standby/*)
            echo "run: $of is the standby of $(conf_value SERVERMODE "$first_conf" | cut -d/ -f2), not a" \
                "primary server; name the tree of the domain's primary" >&2
            exit 2
            ;;
        *)
            if [ -n "$(conf_value DISCOVER "$first_conf")" ]; then
                echo "run: $of is an agent of $(conf_value DISCOVER "$first_conf" | cut -d, -f1), not a" \
                    "primary server; name the tree of the domain's primary" >&2
            else
                echo "run: $first_conf is not a primary server's configuration (no SERVERMODE=primary);" \
                    "name the tree of the domain's primary" >&2
            fi
            exit 2
            ;;
    esac
    domain=$(conf_value SERVES "$first_conf")
    first_port=$(conf_value DIRPORT "$first_conf")
    first_ft=$(conf_value FTPORT "$first_conf")
    if ! [[ "$domain" =~ ^[A-Za-z0-9][A-Za-z0-9.-]*$ ]] || ! [[ "$first_port" =~ ^[0-9]+$ ]]; then
        echo "run: $first_conf names no domain (SERVES) or no port (DIRPORT) this script can use" >&2
        exit 2
    fi
    first_cert="$of/run/security/$domain-cert.pem"
    if [ ! -f "$first_cert" ]; then
        echo "run: $first_cert is missing: the daemon of $of makes it when it first starts" >&2
        exit 2
    fi
    discover="$domain,127.0.0.1,$first_port"
    mode=""
    [ "$role" = agent ] || mode="standby/$domain/127.0.0.1/$first_port"
    # A tree keeps what it was made as: another role, or another domain's server, needs a fresh run/.
    if [ -f "$run/qibrane.conf" ] && { [ "$(conf_value DISCOVER "$run/qibrane.conf")" != "$discover" ] ||
        [ "$(conf_value SERVERMODE "$run/qibrane.conf")" != "$mode" ]; }; then
        echo "run: $run/qibrane.conf was not made as the $role of $domain on port $first_port;" \
            "delete $run to make it so" >&2
        exit 2
    fi
fi

# Only now, with no daemon of this tree running: nothing is installed or built under one.
bash "$root/scripts/deps.sh" 9>&-
# The stand-ins are test modules: a build folder configured without tests has no such targets.
targets="qibraned qibrane-rt qibpm java_home testsrv testha"
if [ -f "$build/CMakeCache.txt" ] && grep -qiE '^QIB_TESTS:BOOL=(OFF|0|NO|FALSE|N)$' "$build/CMakeCache.txt"; then
    targets="qibraned qibrane-rt qibpm java_home"
fi
QIB_BUILD_DIR="$build" QIB_TARGETS="$targets" bash "$root/scripts/build.sh" 9>&-
cmake --install "$build" --prefix "$run" >/dev/null 9>&-
mkdir -p "$run/startup" "$run/logs"
# Empty: every property at its default, without the daemon warning at each start that none is there.
[ -f "$run/qibrane.properties" ] || : >"$run/qibrane.properties"

# What this tree is, now or as it was made: a primary server, an agent, or a standby.
if [ -z "$role" ] && [ -f "$run/qibrane.conf" ]; then
    case "$(conf_value SERVERMODE "$run/qibrane.conf")" in
        primary) ;;
        standby/*) role=standby ;;
        *) role=agent ;;
    esac
fi

standin="$build/tests/modules/testsrv.so"
if [ -f "$standin" ]; then
    install -m 0755 "$standin" "$run/modules/testsrv.so"
    if [ -z "$role" ] && [ ! -f "$run/startup/server" ]; then
        printf 'module-name: testsrv\n' >"$run/startup/server"
    fi
elif [ -z "$role" ]; then
    echo "run: $standin not built (tests off); the server will not accept connections" >&2
fi
# The stand-in of the server's replication side: a standby's always, a primary's when its start file
# asks for it (the README's "A whole domain on one machine").
ha="$build/tests/modules/testha.so"
if [ -f "$ha" ]; then
    install -m 0755 "$ha" "$run/modules/testha.so"
    if [ "$role" = standby ] && [ ! -f "$run/startup/ha" ]; then
        printf 'module-name: testha\nha-role: standby\n' >"$run/startup/ha"
    fi
elif [ "$role" = standby ]; then
    echo "run: $ha not built (tests off); the standby will not replicate" >&2
fi
# The server's certificate, which an agent trusts the domain's logins and server by.
if [ -n "$of" ]; then
    mkdir -p -m 0700 "$run/security" "$run/security/servers"
    install -m 0644 "$first_cert" "$run/security/servers/$domain.pem"
fi

# Whether a socket can be bound to port $1 on every address now: nothing listens on it and no
# connection uses it. With "reuse", as the daemon binds (SO_REUSEADDR: closed connections that
# linger do not count). perl-base is on every Debian system.
bindable() {
    perl -MSocket -e 'socket(S, PF_INET, SOCK_STREAM, 0) or exit 2;
        $ARGV[1] and setsockopt(S, SOL_SOCKET, SO_REUSEADDR, 1);
        exit(bind(S, pack_sockaddr_in($ARGV[0], INADDR_ANY)) ? 0 : 1)' "$1" "${2:-}"
}

# A port outside the kernel's ephemeral range (below it, above the well-known ports; above it when
# there is no room below), where no outgoing connection takes a local end, and bindable now.
free_port() {
    local low high first count p
    read -r low high </proc/sys/net/ipv4/ip_local_port_range || { low=32768; high=60999; }
    if [ "$low" -gt 2024 ]; then
        first=1024 count=$((low - 1024))
    elif [ "$high" -lt 64535 ]; then
        first=$((high + 1)) count=$((65535 - high))
    else
        first=1024 count=64512
    fi
    for _ in $(seq 1000); do
        p=$((first + (RANDOM * 32768 + RANDOM) % count))
        if bindable "$p"; then
            echo "$p"
            return
        fi
    done
    echo "run: no bindable port found from $first to $((first + count - 1))" >&2
    return 1
}

# Shell single quotes around a value, so that the configuration reads back as written.
quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }

conf="$run/qibrane.conf"
if [ ! -f "$conf" ]; then
    # Two ports of its own, not the first tree's even while that daemon is stopped.
    taken_ports=" ${first_port:-} ${first_ft:-} "
    dirport=$(free_port)
    while [[ "$taken_ports" == *" $dirport "* ]]; do dirport=$(free_port); done
    ftport=$(free_port)
    while [ "$ftport" = "$dirport" ] || [[ "$taken_ports" == *" $ftport "* ]]; do ftport=$(free_port); done
    {
        echo "INSTALLPATH=$(quote "$run")"
        echo "AUTH=U-local"
        echo "AUTHLOGIN=U-local"
        if [ -z "$role" ]; then
            echo "SERVES=run.local"
            echo "SERVERMODE=primary"
        else
            # Calls home to the domain's server (an agent of the domain), as its standby too.
            echo "DISCOVER=$discover"
            [ -z "$mode" ] || echo "SERVERMODE=$mode"
        fi
        echo "DIRPORT=$dirport"
        echo "FTPORT=$ftport"
        if [ "$(id -u)" -ne 0 ]; then echo "LOCK_USER=$(quote "$(id -un)")"; fi
    } >"$conf"
fi

ports=$(. "$conf"; echo "$DIRPORT $FTPORT")
# A daemon would wait 80 s for a taken port: say at once which is taken and by what. When that is a
# daemon of this very tree (started by hand), new ports would only start a second one on it.
taken=0
ours=""
for p in $ports; do
    if ! bindable "$p" reuse 9>&-; then
        taken=1
        if command -v ss >/dev/null; then
            holders=$(ss -Htanp "( sport = :$p )" 9>&- || true)
            for pid in $(printf '%s\n' "$holders" | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u); do
                if [ "$(what_runs "$pid")" = qibraned ]; then ours=$pid; fi
            done
            if [ -z "$ours" ]; then
                echo "run: port $p of $conf is in use:" >&2
                printf '%s\n' "$holders" >&2
            fi
        else
            echo "run: port $p of $conf is in use" >&2
            echo "    (ss is not installed; it would show the program)" >&2
        fi
    fi
done
if [ -n "$ours" ]; then
    echo "run: qibraned is already running from this tree (pid $ours); stop it first" >&2
    exit 1
fi
if [ "$taken" -ne 0 ]; then
    echo "run: stop that program, or remove $conf to have two free ports chosen" >&2
    exit 1
fi
what=""
case "$role" in
    agent) what=" (an agent of $(conf_value DISCOVER "$conf" | cut -d, -f1))" ;;
    standby) what=" (the standby of $(conf_value SERVERMODE "$conf" | cut -d/ -f2))" ;;
esac
echo "qibraned$what: message bus on 127.0.0.1:${ports% *}, file transfer on 127.0.0.1:${ports#* } ($conf)"
exec "$run/bin/qibraned" -fg -conf "$conf"
