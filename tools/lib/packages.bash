# The Debian packages whose versions shape a release's bytes, for BUILDINFO's "package" lines;
# sourced by tools/build-tenants and tools/verify-release.

# Sorted, one a line in shaping-packages.txt (tools/vimo_release/buildinfo.py reads it too):
# BUILDINFO stays the same from run to run.
mapfile -t packages_shaping <"$(dirname "${BASH_SOURCE[0]}")/shaping-packages.txt"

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
