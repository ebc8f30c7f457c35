#!/usr/bin/python3
"""Runs a test command as the first process of a PID namespace of its own, with its own /proc.

The agent counts collector processes host-wide (every process named "sondrel" that `ps -e` lists),
so two tests that each start a collector would see each other's and refuse their runs. Inside a
PID namespace with its own /proc, a test sees only the processes it started itself, and the tests
that start collectors can run side by side instead of one after another.

The first process of a PID namespace adopts every orphan in it, and a zombie collector would still
be counted, so the command runs under a small init that reaps every child and hands the command's
signals on. When the command ends, whatever it left running in the namespace is killed with it.

Usage: own_pid_namespace.py COMMAND [ARG...]
"""
import os
import signal
import sys

INIT_FLAG = "--as-init"


def run_as_init(argv):
    child = os.posix_spawnp(argv[0], argv, os.environ)

    def hand_on(signum, _frame):
        try:
            os.kill(child, signum)
        except ProcessLookupError:
            pass

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(s, hand_on)
    while True:
        try:
            pid, status = os.wait()
        except ChildProcessError:  # cannot happen while the command runs; be safe anyway
            return 1
        except InterruptedError:
            continue
        if pid == child:
            code = os.waitstatus_to_exitcode(status)
            return code if code >= 0 else 128 - code


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit("usage: own_pid_namespace.py COMMAND [ARG...]")
    if args[0] == INIT_FLAG:
        sys.exit(run_as_init(args[1:]))
    if os.geteuid() != 0:
        # A new PID namespace needs root; without it the command runs as it is, and tests that
        # start collectors may see each other's.
        print("own_pid_namespace: not root, running without a PID namespace of its own",
              file=sys.stderr)
        os.execvp(args[0], args)
    os.execv("/usr/bin/unshare", ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "--",
                                  sys.executable, os.path.abspath(__file__), INIT_FLAG] + args)


if __name__ == "__main__":
    main()
