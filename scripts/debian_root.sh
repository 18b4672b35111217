# Sourced by the package's test and the container image's build: a bare Debian 12 root, made by
# debootstrap from the mirror this machine's apt uses, with its updates and security archives.
#
# QUELLORN_TEST_ROOT_CACHE=<file.tar> keeps the bare root between runs, and between the two
# scripts in one CI run, so that debootstrap runs once.

# make_debian_root <root folder, not yet there> <log file>: fails, with the log's end on standard
# error, when debootstrap does.
make_debian_root() {
  local root=$1 log=$2 cache=${QUELLORN_TEST_ROOT_CACHE:-} mirror
  if [ -n "$cache" ] && [ -f "$cache" ]; then
    mkdir "$root" && tar -xpf "$cache" -C "$root"
    return
  fi
  # The mirror this machine's apt uses, so the root gets the same archive.
  mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null |
           head -1)
  debootstrap --variant=minbase bookworm "$root" "${mirror:-http://deb.debian.org/debian}" \
    > "$log" 2>&1 || { tail -20 "$log" >&2; echo "debootstrap failed" >&2; return 1; }
  # Updates and security too, as on an installed machine, where the host has them.
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/"
    rm -f "$root/etc/apt/sources.list"
  fi
  # Written whole under a temporary name: a run stopped half-way leaves no broken cache.
  if [ -n "$cache" ]; then
    tar -cpf "$cache.part" -C "$root" . && mv "$cache.part" "$cache"
  fi
}
