# nginx for compose.yaml: Debian's nginx-light. Its configuration (nginx.conf beside this file and
# deploy/nginx/glimpsor.conf) is mounted by the compose file.
FROM debian:bookworm-slim
# The log files of deploy/nginx/glimpsor.conf are the container's standard output and error.
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nginx-light \
 && rm -rf /var/lib/apt/lists/* /etc/nginx/sites-enabled/* \
 && ln -sf /dev/stdout /var/log/nginx/glimpsor.access.log \
 && ln -sf /dev/stderr /var/log/nginx/glimpsor.error.log
# SIGQUIT: nginx finishes the requests it is answering before it ends.
STOPSIGNAL SIGQUIT
CMD ["nginx", "-g", "daemon off;"]
