#!/usr/bin/env bash
# Makes the OCI image quellorn:<version> from Debian 12 and the built package, with no registry
# but Debian's mirror: a debootstrap root, the .deb installed into it by apt, then `podman import`.
# The server runs headless as the unprivileged user quellorn (uid 10001) under tini, which hands
# it podman's stop signal (a process 1 without a handler would ignore SIGTERM) and reaps its voice
# workers; it listens on 8080 and writes under the volume /var/www/html. Mount a strings.ini of
# your own on /etc/quellorn/strings.ini to change the port or the defaults.
#
# Usage: packaging/container/make_image.sh [build folder] [image name]
#        (defaults: build, quellorn:<version>). As root, with debootstrap, podman and the network to
# Debian's mirror. podman's own settings (storage, runtime) come from its configuration files and
# CONTAINERS_CONF / CONTAINERS_STORAGE_CONF, as for any podman command.
# QUELLORN_TEST_ROOT_CACHE=<file.tar> reuses the bare root that the package's test keeps.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
usage="usage: packaging/container/make_image.sh [build folder, default build] [image name, default quellorn:<version>]   (as root)"
. "$top/scripts/arguments.sh"
# The root is filled in a mount namespace of its own as "$0 --inside <root> <package>", a command
# line of the script's own that no user types.
if [ "${1:-}" != --inside ] || [ $# -ne 3 ]; then take_arguments 2 "$@"; fi
. "$top/scripts/debian_root.sh"

# The user the server runs as; a fixed number, so that a folder mounted on the volume can be
# given to it: chown 10001 <folder>.
readonly kUid=10001

fail() {
  echo "make_image: $*" >&2
  exit 1
}

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# In a private mount namespace, so that the root's /proc and /dev/pts go when it ends.
install_into_root() {
  local deb=$1
  mount -t proc proc "$root/proc"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  in_root apt-get update -q
  # The server's user, made before the package, whose postinst then keeps it for the workers.
  in_root useradd --system --uid "$kUid" --user-group --home-dir /var/lib/quellorn --create-home \
    --shell /usr/sbin/nologin quellorn
  in_root apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")" tini
  in_root chown quellorn:quellorn /var/www/html
  # What only the build needed: the package file, apt's lists and downloads, the host's resolver.
  in_root apt-get clean
  rm -rf "$root"/var/lib/apt/lists/* "$root/tmp/$(basename "$deb")" "$root/etc/resolv.conf"
  umount "$root/dev/pts" "$root/proc"
}

if [ "${1:-}" = --inside ]; then
  root=$2
  install_into_root "$3"
  exit 0
fi

build=$(usage_folder "${1:-$top/build}" "build folder")
[ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap and chroot need it)"
cmake --build "$build" --target package > /dev/null
deb=$(ls "$build"/quellorn_*_amd64.deb)
[ "$(wc -l <<<"$deb")" -eq 1 ] || fail "more than one package in $build: $deb"
version=$(dpkg-deb -f "$deb" Version)
image=${2:-quellorn:$version}

work=$(mktemp -d /var/tmp/quellorn-image-XXXXXX)
trap 'rm -rf --one-file-system "$work"' EXIT
root=$work/root
make_debian_root "$root" "$work/debootstrap.log" || fail "no Debian root"
cp "$deb" "$root/tmp/"
cp /etc/resolv.conf "$root/etc/resolv.conf"
unshare --mount --fork "$0" --inside "$root" "$deb" > "$work/install.log" 2>&1 ||
  { tail -30 "$work/install.log" >&2; fail "apt could not install the package into the root"; }

tar -cf - -C "$root" . |
  podman import \
    --change 'ENTRYPOINT ["/usr/bin/tini", "--"]' \
    --change 'CMD ["/usr/lib/quellorn/Quellorn"]' \
    --change "USER quellorn" \
    --change "EXPOSE 8080/tcp" \
    --change "VOLUME /var/www/html" \
    --change "LABEL org.opencontainers.image.title=Quellorn" \
    --change "LABEL org.opencontainers.image.version=$version" \
    --message "Debian 12 with $(basename "$deb")" \
    - "$image" > /dev/null
echo "make_image: $image ($(podman image inspect -f '{{.Size}}' "$image" | numfmt --to=iec)B)"
