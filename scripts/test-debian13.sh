#!/usr/bin/env bash
# Builds and tests mervel on Debian 13 (trixie: g++ 14, OpenSSL 3.5, CLI11 2.4, Python 3.13) in a
# chroot, with the same test command as on the host (scripts/test.sh). Run it as root, or through
# sudo, before landing a change that touches the build, the scripts or the compiler flags.
#
#   bash scripts/test-debian13.sh [ROOT]
#
# ROOT (default /var/tmp/mervel-debian13) is made once with debootstrap and kept, so later runs
# start at once; the working tree (committed or not, without build/ and .venv/) is copied to
# ROOT/mervel each run. The host's CA certificates, SSL_CERT_*/PIP_* settings and pip
# configuration are copied in, so downloads work behind the same proxies as on the host.
# MERVEL_FUZZ_SECONDS and the other variables scripts/test.sh reads are passed through.
set -euo pipefail
cd "$(dirname "$0")/.."

root=${1:-/var/tmp/mervel-debian13}
mirror=${MERVEL_DEBIAN_MIRROR:-http://deb.debian.org/debian}

if [[ $(id -u) -ne 0 ]]; then
  exec sudo --preserve-env=MERVEL_FUZZ_SECONDS,MERVEL_STRESS_SECONDS,MERVEL_DEBIAN_MIRROR \
    bash "$0" "$root"
fi

if ! command -v debootstrap >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

if [[ ! -x $root/usr/bin/apt-get ]]; then
  echo "== debootstrap trixie into $root"
  rm -rf "$root"
  debootstrap --variant=minbase --include=ca-certificates,sudo trixie "$root" "$mirror"
fi

mounted=()
cleanup() {
  local i
  for (( i = ${#mounted[@]} - 1; i >= 0; i-- )); do umount -l "${mounted[i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
mount_once() {  # mount_once TYPE-OR-BIND SOURCE TARGET
  mountpoint -q "$3" && return 0
  mkdir -p "$3"
  if [[ $1 == bind ]]; then mount --bind "$2" "$3"; else mount -t "$1" "$2" "$3"; fi
  mounted+=("$3")
}
mount_once proc proc "$root/proc"
mount_once bind /dev "$root/dev"
mount_once devpts devpts "$root/dev/pts"

# What the host needs to reach its package and Python indexes.
cp /etc/resolv.conf "$root/etc/resolv.conf"
if [[ -d /usr/local/share/ca-certificates ]]; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
fi
mkdir -p "$root/etc/ssl/certs"
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
for f in /etc/pip.conf /etc/xdg/pip/pip.conf; do
  [[ -f $f ]] || continue
  mkdir -p "$root$(dirname "$f")"
  # A pip constraints file of the host (for other projects' pins) does not apply in here.
  grep -v '^[[:space:]]*constraint' "$f" > "$root$f"
done
for d in /opt/wheels /opt/pypi /opt/pypi-more; do
  [[ -d $d ]] && mount_once bind "$d" "$root$d"
done

environment=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 CI="${CI:-}")
for name in $(compgen -e); do
  case $name in
    SSL_CERT_*|PIP_*|REQUESTS_CA_BUNDLE|CURL_CA_BUNDLE|MERVEL_*|http_proxy|https_proxy|no_proxy|HTTP_PROXY|HTTPS_PROXY|NO_PROXY)
      environment+=("$name=${!name}") ;;
  esac
done

echo "== copying the working tree to $root/mervel"
mkdir -p "$root/mervel"
find "$root/mervel" -mindepth 1 -maxdepth 1 ! -name build ! -name .venv -exec rm -rf {} +
tar --exclude=./build --exclude=./.venv --exclude=./.git -cf - . | tar -xf - -C "$root/mervel"

echo "== scripts/test.sh inside Debian $(cat "$root/etc/debian_version")"
chroot "$root" /usr/bin/env -i "${environment[@]}" bash -c 'cd /mervel && bash scripts/test.sh'
