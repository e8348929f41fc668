# The glimpsor container image. Build it with scripts/image (tagged glimpsor:<version>), or:
#   docker build --network host -f Containerfile -t glimpsor:dev .
# Run it (loopback only here; Chromium's sandbox needs the seccomp profile, see README), answering
# only for the names it is reached by (GLIMPSOR_SERVER_HOSTS; the health checks answer any):
#   docker run --rm -p 127.0.0.1:15080:15080 -e GLIMPSOR_SERVER_HOSTS=localhost,127.0.0.1 \
#     --security-opt seccomp=deploy/container/seccomp.json glimpsor:<version>
#
# Two stages: the build stage compiles the service with the repository's own scripts, or takes a
# binary already built on a Debian 12 machine (--build-arg GLIMPSOR_BINARY=<path in the context>,
# what `scripts/image --binary` passes); the runtime stage is Debian 12 slim with Chromium, the
# Noto fonts, tini as PID 1 and an unprivileged user.

FROM debian:12 AS build
ARG GLIMPSOR_BINARY=
# The build packages (scripts/setup installs everything the repository needs) in a layer of their
# own, so that a change to the sources does not install them again. Nothing is installed when a
# binary is handed in.
COPY scripts/setup /src/scripts/setup
RUN if [ -z "$GLIMPSOR_BINARY" ]; then /src/scripts/setup; fi
COPY . /src
WORKDIR /src
RUN set -e; \
    if [ -n "$GLIMPSOR_BINARY" ]; then \
      install -D -m 0755 "$GLIMPSOR_BINARY" /out/glimpsor; \
    else \
      scripts/build build-image -DGLIMPSOR_BUILD_TESTS=OFF -DGLIMPSOR_BUILD_BENCH=OFF \
        -DGLIMPSOR_ONLY=; \
      install -D -m 0755 -s build-image/cmd/glimpsor/glimpsor /out/glimpsor; \
    fi; \
    mkdir -p /out/blocker; \
    if [ -f build-image/blocker.tar ]; then \
      tar -C /out/blocker -xf build-image/blocker.tar; \
    else \
      command -v npm >/dev/null || \
        (apt-get update -qq && apt-get install -y --no-install-recommends -qq nodejs npm); \
      cp deploy/blocker/package.json deploy/blocker/package-lock.json /out/blocker/; \
      (cd /out/blocker && npm ci --omit=dev --no-audit --no-fund --loglevel=error); \
    fi

FROM debian:bookworm-slim
# Chromium and the fonts real pages need; tzdata, the time zones a request may name; tini reaps
# the processes Chromium leaves to PID 1; curl answers the health check; the libraries the service
# links to; the filter lists block_ads reads (GLIMPSOR_AD_LISTS).
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      chromium fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji tini curl ca-certificates tzdata \
      libboost-url1.81.0 libc-ares2 libcurl4 libfmt9 libopentracing1 libssl3 \
      libpng16-16 libjpeg62-turbo libwebp7 webext-ublock-origin-chromium \
 && rm -rf /var/lib/apt/lists/*
# The service's own user, with a fixed id that Kubernetes manifests can name (runAsUser). Not root,
# so Chromium keeps its sandbox: as root the service would have to turn it off.
RUN groupadd --system --gid 10001 glimpsor \
 && useradd --system --uid 10001 --gid glimpsor --home-dir /var/lib/glimpsor --create-home \
      --shell /usr/sbin/nologin --comment "glimpsor capture service" glimpsor
COPY --from=build /out/glimpsor /usr/bin/glimpsor
# The npm packages of the blocking options (GLIMPSOR_BLOCKER_DIR): as scripts/setup installed them
# from deploy/blocker's lock file (scripts/image hands them in as build-image/blocker.tar), else
# installed from the lock file in the build stage.
COPY --from=build /out/blocker /usr/share/glimpsor/blocker
COPY deploy/container/entrypoint /usr/lib/glimpsor/entrypoint
# Every setting with its default, commented out: the settings file the entrypoint reads, the one a
# deployment replaces (GLIMPSOR_SETTINGS_FILE names another).
COPY deploy/debian/glimpsor.default /etc/default/glimpsor

ENV HOME=/var/lib/glimpsor
WORKDIR /var/lib/glimpsor
USER 10001:10001
EXPOSE 15080
# SIGTERM drains: requests and captures in flight get GLIMPSOR_SHUTDOWN_TIMEOUT, the log and
# broker queues as long again. Give `docker stop -t` room for both.
STOPSIGNAL SIGTERM
# Healthy once the service serves and has capture workers; unhealthy while it drains.
HEALTHCHECK --interval=10s --timeout=5s --start-period=20s --retries=3 \
  CMD ["/usr/lib/glimpsor/entrypoint", "--ready"]
ENTRYPOINT ["/usr/bin/tini", "--", "/usr/lib/glimpsor/entrypoint"]
CMD ["/usr/bin/glimpsor"]
