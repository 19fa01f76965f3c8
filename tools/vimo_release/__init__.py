"""The release tools of the Vimo launcher, as one package.

    voice     every message, the exit statuses, the output's form (terminal, CI logs)
    runner    every outside program: time limits, process groups, clean-up on signals
    reader    the one way into a stranger's folder; layout: what such a folder may hold
    dist      the output folder: replaced whole, and only when it holds nothing else
    anonymous the masker of tenant names (VIMO_ANONYMOUS_LOG=1)
    cli       the front every tool runs in
    build_tenants, with tenants (the list), settings (the launcher's -D settings),
    buildinfo (BUILDINFO as data), signing (osslsigncode; pkcs11 lists a token's labels)
    and build (the build root, its lock, CMake and ninja): tools/build-tenants

The tools in tools/ (build-tenants, merge-release, verify-release, package-data, make-msi)
are each a few lines that run their module here.
"""
