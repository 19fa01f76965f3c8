"""The release tools of the Vimo launcher, as one package.

    voice     every message, the exit statuses, the output's form (terminal, CI logs)
    runner    every outside program: time limits, process groups, clean-up on signals
    reader    the one way into a stranger's folder; layout: what such a folder may hold
    dist      the output folder: replaced whole, and only when it holds nothing else
    anonymous the masker of tenant names (VIMO_ANONYMOUS_LOG=1)
    cli       the front every tool runs in

The tools in tools/ (build-tenants, merge-release, verify-release, package-data, make-msi)
are each a few lines that run their module here.
"""
