# Shell helpers of the container tests (image_test.sh, compose_test.sh), on top of lib.sh.

# skip <reason>: ends the test as skipped (CTest's SKIP_RETURN_CODE) with a line saying why.
skip() {
  echo "SKIP: $*"
  exit 77
}

# use_docker <dir>: makes sure a docker daemon answers. When none does and dockerd is installed, it
# is started in the background (its log in <dir>/dockerd.log) and docker_pid is set, for
# stop_docker. Skips the test when docker cannot run on this machine.
docker_pid=""
use_docker() {
  local dir=$1
  command -v docker >/dev/null || skip "no docker client here (Debian: apt-get install docker.io)"
  docker info >/dev/null 2>&1 && return 0
  command -v dockerd >/dev/null ||
    skip "no docker daemon answers and dockerd is not installed (Debian: apt-get install docker.io)"
  [ "$(id -u)" -eq 0 ] || skip "no docker daemon answers, and starting one needs root"
  dockerd >"$dir/dockerd.log" 2>&1 &
  docker_pid=$!
  local deadline=$((SECONDS + 60))
  until docker info >/dev/null 2>&1; do
    if ! kill -0 "$docker_pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      tail -n 5 "$dir/dockerd.log"
      stop_docker
      skip "dockerd cannot run on this machine (its last lines above)"
    fi
    sleep 0.2
  done
  echo "started dockerd (pid $docker_pid)"
}

# stop_docker: ends the dockerd that use_docker started, if it did.
stop_docker() {
  if [ -n "$docker_pid" ]; then
    stop_pid "$docker_pid" 60 || echo "dockerd needed SIGKILL" >&2
    docker_pid=""
  fi
}

# build_image <source dir> <binary> <log>: scripts/image --bootstrap with the binary handed in;
# prints the image's name.
build_image() {
  local src=$1 bin=$2 log=$3 image start=$SECONDS
  image=$("$src/scripts/image" --bootstrap --binary "$bin" 2>"$log") || {
    tail -n 30 "$log" >&2
    fail "scripts/image failed"
  }
  echo "built $image in $((SECONDS - start)) s" >&2
  echo "$image"
}

# container_procs <container>: "pid ppid stat comm" of each of its processes (host pids).
container_procs() {
  docker top "$1" -eo pid,ppid,stat,comm | tail -n +2
}
