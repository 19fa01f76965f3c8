"""The release tools of the Vimo launcher, as one package.

    voice     every message, the exit statuses, the output's form (terminal, CI logs)
    runner    every outside program: time limits, process groups, clean-up on signals
    reader    the one way into a stranger's folder; layout: what such a folder may hold
    cli       the front every tool runs in
    jobs      work on many things at once, in threads that wait for their programs

    merge, certificates              tools/merge-release
    package_data, msi_tables         tools/package-data (and the quick check's package reading)
    msi, compound                    tools/make-msi

The tools in tools/ (build-tenants, merge-release, verify-release, package-data, make-msi)
are each a few lines that run their module here.
"""
