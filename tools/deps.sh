# Sourced by the tools scripts: the Debian 12 packages the build, the tests and the test
# server need, and the function that installs the missing ones.
kvor_packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
               nettle-dev libgmp-dev libxml2-dev python3 python3-cryptography clang libclang-rt-14-dev openssl openssh-client putty-tools
               gnutls-bin freetds-bin freetds-dev tshark nodejs time fp-compiler)

# Installs the packages that are missing (through sudo unless run as root).
kvor_install_packages() {
  local missing=() p
  for p in "${kvor_packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    $sudo_cmd apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q "${missing[@]}"
  fi
}
