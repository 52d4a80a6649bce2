#!/usr/bin/python3
"""Runs tinyproxy in the foreground on 127.0.0.1, for plain and authenticated proxying (CONNECT
included).

    tinyproxy_server.py DIR PORT [USER PASSWORD]

It logs every connection to DIR/tinyproxy.log."""
import os
import sys


def main():
    d, port = os.path.abspath(sys.argv[1]), sys.argv[2]
    os.makedirs(d, exist_ok=True)
    lines = [
        "Port %s" % port,
        "Listen 127.0.0.1",
        "Timeout 60",
        'LogFile "%s"' % os.path.join(d, "tinyproxy.log"),
        "LogLevel Info",
        "MaxClients 50",
        "Allow 127.0.0.1",
    ]
    if len(sys.argv) > 4:
        lines.append("BasicAuth %s %s" % (sys.argv[3], sys.argv[4]))
    conf = os.path.join(d, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.execvp("tinyproxy", ["tinyproxy", "-d", "-c", conf])


if __name__ == "__main__":
    main()
