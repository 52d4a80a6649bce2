#!/usr/bin/python3
"""Runs nginx as an HTTP and HTTPS upload server, in the foreground as one process.

    nginx_upload_server.py DIR HTTP_PORT HTTPS_PORT CERT KEY

Locations on both ports:
  /upload...     reads the whole request body into a file under DIR/bodies and appends one JSON
                 line per request to DIR/uploads.log (method, URI, the request headers the tests
                 look at, the body file and the status), then answers 200
  /discard...    reads and drops the body, answers 200 (for benchmarks)
  /redirect      answers 302
  /error-no-body answers 599 with an empty body"""
import os
import sys

CONFIG = """
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log info;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {dir}/bodies;
  proxy_temp_path {dir}/proxy-temp;
  fastcgi_temp_path {dir}/fastcgi-temp;
  uwsgi_temp_path {dir}/uwsgi-temp;
  scgi_temp_path {dir}/scgi-temp;
  client_max_body_size 0;
  client_body_buffer_size 1m;
  log_format upload escape=json '{{"method":"$request_method","uri":"$request_uri",'
      '"content_type":"$http_content_type","content_disposition":"$http_content_disposition",'
      '"transfer_encoding":"$http_transfer_encoding","content_length":"$http_content_length",'
      '"expect":"$http_expect","via":"$http_via","body":"$request_body_file","status":"$status"}}';
  upstream self {{ server 127.0.0.1:{http_port}; }}
  server {{
    listen 127.0.0.1:{http_port};
    listen 127.0.0.1:{https_port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    location /upload {{
      access_log {dir}/uploads.log upload;
      client_body_in_file_only on;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_set_header Transfer-Encoding "";
      proxy_pass http://self/stored;
    }}
    location /discard {{
      client_body_in_file_only clean;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_set_header Transfer-Encoding "";
      proxy_pass http://self/stored;
    }}
    location /stored {{ return 200 "stored\\n"; }}
    location = /redirect {{ return 302 /elsewhere; }}
    location = /error-no-body {{ return 599; }}
  }}
}}
"""


def main():
    d, http_port, https_port, cert, key = sys.argv[1:6]
    d = os.path.abspath(d)
    os.makedirs(os.path.join(d, "bodies"), exist_ok=True)
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(CONFIG.format(dir=d, http_port=http_port, https_port=https_port, cert=cert, key=key))
    os.execvp("nginx", ["nginx", "-p", d, "-c", conf, "-e", os.path.join(d, "error.log")])


if __name__ == "__main__":
    main()
