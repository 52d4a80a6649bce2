#!/usr/bin/python3
"""Runs nginx as the HTTP and HTTPS server of the curl tests and benchmarks, in the foreground as
one process. The HTTPS port speaks HTTP/2 to clients that offer it.

    nginx_server.py DIR HTTP_PORT HTTPS_PORT CERT KEY

It serves the files under DIR/www, and every request lands in DIR/access.log as one line of
tab-separated fields: URI, status, Range, protocol, connection number, request number on that
connection, Cookie, Via and Authorization. Locations besides the files (PATH stands for any file):
  /upload...                  reads the whole request body into a file under DIR/bodies and
                              appends one JSON line per request to DIR/uploads.log (method, URI, the
                              request headers the tests look at, the body file and the status),
                              then answers 200
  /discard...                 reads and drops the body, answers 200 (for benchmarks)
  /redirect                   answers 302
  /error-no-body              answers 599 with an empty body
  /redirect/rel/PATH, /redirect/abs/PATH   one 302 to /PATH, relative or absolute
  /redirect/chain3/PATH       302 to chain2, chain1, then /PATH
  /redirect/loop              302 to itself
  /redirect/file, /redirect/ftp, /redirect/dict, /redirect/gopher   302 to a location of that protocol
  /private/PATH               PATH behind basic authentication, users in DIR/htpasswd
  /gzip/PATH                  PATH gzip-compressed for who accepts it (chunked)
  /chunked/PATH               PATH without Content-Length (chunked)
  /norange/PATH               PATH, whole whatever Range asks for
  /twice/PATH                 PATH with two headers "X-Twice" and "x-twice"
  /status/500                 a 500 answer"""
import os
import sys

CONFIG = """
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log info;
events {{ worker_connections 512; }}
http {{
  log_format t '$request_uri\\t$status\\t$http_range\\t$server_protocol\\t$connection\\t'
      '$connection_requests\\t$http_cookie\\t$http_via\\t$http_authorization';
  access_log {dir}/access.log t;
  types {{ text/plain txt; application/octet-stream bin; application/x-yuv4mpeg y4m; }}
  default_type application/octet-stream;
  keepalive_timeout 30s;
  sendfile on;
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
    listen 127.0.0.1:{https_port} ssl http2;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {dir}/www;
    location /upload {{
      access_log {dir}/uploads.log upload;
      client_body_in_file_only on;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_set_header Transfer-Encoding "";
      proxy_pass http://self/stored;
    }}
    location /discard {{
      access_log off;
      client_body_in_file_only clean;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_set_header Transfer-Encoding "";
      proxy_pass http://self/stored;
    }}
    location /stored {{ access_log off; return 200 "stored\\n"; }}
    location = /redirect {{ return 302 /elsewhere; }}
    location = /error-no-body {{ return 599; }}
    location ~ ^/redirect/rel/(.*)$ {{ absolute_redirect off; return 302 /$1; }}
    location ~ ^/redirect/abs/(.*)$ {{ return 302 http://127.0.0.1:{http_port}/$1; }}
    location ~ ^/redirect/chain3/(.*)$ {{ absolute_redirect off; return 302 /redirect/chain2/$1; }}
    location ~ ^/redirect/chain2/(.*)$ {{ return 302 http://localhost:{http_port}/redirect/chain1/$1; }}
    location ~ ^/redirect/chain1/(.*)$ {{ absolute_redirect off; return 302 /$1; }}
    location = /redirect/loop {{ absolute_redirect off; return 302 /redirect/loop; }}
    location = /redirect/file {{ return 302 file:///etc/passwd; }}
    location = /redirect/ftp {{ return 302 ftp://127.0.0.1:{http_port}/x; }}
    location = /redirect/dict {{ return 302 dict://127.0.0.1:{http_port}/d:x; }}
    location = /redirect/gopher {{ return 302 gopher://127.0.0.1:{http_port}/x; }}
    location /private/ {{ auth_basic "test"; auth_basic_user_file {dir}/htpasswd; alias {dir}/www/; }}
    location /gzip/ {{ alias {dir}/www/; gzip on; gzip_types *; gzip_min_length 0; gzip_http_version 1.0; }}
    location /chunked/ {{ alias {dir}/www/; sub_filter_types *; sub_filter '#never-in-the-data#' 'x'; }}
    location /norange/ {{ alias {dir}/www/; max_ranges 0; }}
    location /twice/ {{ alias {dir}/www/; add_header X-Twice first; add_header x-twice second; }}
    location = /status/500 {{ return 500; }}
  }}
}}
"""


def main():
    d, http_port, https_port, cert, key = sys.argv[1:6]
    d = os.path.abspath(d)
    for sub in ("bodies", "www"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(CONFIG.format(dir=d, http_port=http_port, https_port=https_port, cert=cert, key=key))
    os.execvp("nginx", ["nginx", "-p", d, "-c", conf, "-e", os.path.join(d, "error.log")])


if __name__ == "__main__":
    main()
