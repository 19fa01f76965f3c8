# Where the .NET CLI, NuGet and PowerShell keep what they write, for tools/install-powershell
# and the PowerShell checks (sourced, not run): in the build tree's PowerShell folder, never
# in the user's profile (~/.dotnet, ~/.nuget, ~/.local/share, ~/.cache) or the system's
# temporary folder.
#
#   powershell_home FOLDER   exports HOME, the XDG folders, the .NET CLI's and NuGet's homes
#                            and caches in FOLDER/.home, TMPDIR FOLDER/.tmp (FOLDER absolute,
#                            .home made if need be), and turns off telemetry, first-run work
#                            and update checks
powershell_home() {
    local home=$1/.home
    mkdir -p "$home"
    export HOME=$home DOTNET_CLI_HOME=$home NUGET_PACKAGES=$home/nuget-packages
    export NUGET_HTTP_CACHE_PATH=$home/nuget-http-cache NUGET_PLUGINS_CACHE_PATH=$home/nuget-plugins
    export XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache XDG_DATA_HOME=$home/data
    export TMPDIR=$1/.tmp
    export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
    export DOTNET_GENERATE_ASPNET_CERTIFICATE=false DOTNET_ADD_GLOBAL_TOOLS_TO_PATH=false
    export POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off
}
