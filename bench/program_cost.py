#!/usr/bin/env python3
"""The CPU a CGI program costs by itself, with no server around it.

    program_cost.py PROGRAM [RUNS]

Starts PROGRAM RUNS times (2000 by default) one after another, as a server
would: a new process with a CGI environment, its output read through a pipe
until it ends. Prints the children's user + system CPU per run, in µs: what
any server pays for the program, whatever the server. Scenario e's server
CPU per request, minus this, is the server's own share.
"""
import os
import resource
import sys


def main():
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    env = {
        "GATEWAY_INTERFACE": "CGI/1.1", "SERVER_PROTOCOL": "HTTP/1.1", "REQUEST_METHOD": "GET",
        "SCRIPT_NAME": "/cgi/hello.cgi", "QUERY_STRING": "", "SERVER_NAME": "127.0.0.1",
        "SERVER_PORT": "8080", "REMOTE_ADDR": "127.0.0.1", "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
    }
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    for _ in range(runs):
        out_read, out_write = os.pipe()
        pid = os.posix_spawn(program, [program], env, file_actions=[
            (os.POSIX_SPAWN_DUP2, out_write, 1), (os.POSIX_SPAWN_CLOSE, out_read)])
        os.close(out_write)
        while os.read(out_read, 65536):
            pass
        os.close(out_read)
        os.waitpid(pid, 0)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    print(f"{cpu * 1e6 / runs:.1f}")


if __name__ == "__main__":
    main()
