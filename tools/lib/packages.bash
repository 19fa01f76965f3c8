# The Debian packages whose versions shape a release's bytes, for BUILDINFO's "package" lines;
# sourced by tools/build-tenants and tools/verify-release.

# Sorted: BUILDINFO stays the same from run to run.
packages_shaping=(
    binutils-mingw-w64-x86-64
    cmake
    g++-mingw-w64-x86-64-win32
    gcc-mingw-w64-base
    gcc-mingw-w64-x86-64-win32
    gcc-mingw-w64-x86-64-win32-runtime
    libgcab-1.0-0
    libmsi0
    mingw-w64-common
    mingw-w64-x86-64-dev
    msitools
    ninja-build
    osslsigncode
    wixl
    wixl-data
)

# The installed version of the package $1, or "none".
packages_version() {
    local version
    version=$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$1" 2>/dev/null || true)
    if [[ $version == "installed "?* ]]; then
        echo "${version#installed }"
    else
        echo none
    fi
}

# "package NAME VERSION" for each of them, one a line.
packages_shaping_the_build() {
    local package
    for package in "${packages_shaping[@]}"; do
        echo "package $package $(packages_version "$package")"
    done
}
