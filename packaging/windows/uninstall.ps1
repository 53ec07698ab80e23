#Requires -Version 5.1
<#
.SYNOPSIS
Removes what install.ps1 set up: the service, its firewall rule, its event
source and the installed files.

.DESCRIPTION
Run it from an administrator's PowerShell:

    powershell -NoProfile -ExecutionPolicy Bypass -File "$env:ProgramFiles\halbek\uninstall.ps1"

It keeps the logs folder and every file you edited or added (halbek.ini
first of all), and says what it kept. Running it again removes nothing more
and says so.
#>
[CmdletBinding()]
param(
    # Where install.ps1 put the server.
    # (ProgramW6432: the 64-bit Program Files even from a 32-bit PowerShell,
    # where ProgramFiles names Program Files (x86); WOW64 environment.)
    [string]$Destination = (Join-Path $(if ($env:ProgramW6432) { $env:ProgramW6432 } else { $env:ProgramFiles }) 'halbek')
)

Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'

$ServiceName = 'halbek'
$Record = '.halbek-installed.txt'
$FirewallRule = 'halbek-http'
$EventSourceKey = 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\halbek'

function Step([string]$Text) { Write-Host "-- $Text" }

function Invoke-Tool([string]$Program, [string[]]$Arguments) {
    $output = & $Program @Arguments 2>&1
    if ($LASTEXITCODE -ne 0) {
        throw "$Program $($Arguments -join ' ') failed ($LASTEXITCODE): $($output -join ' ')"
    }
}

$principal = New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())
if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
    Write-Error 'Run uninstall.ps1 from an administrator''s PowerShell ("Run as administrator").'
    exit 1
}
$Destination = [IO.Path]::GetFullPath($Destination)

# 1. The service: stopped, then deleted (sc delete: the service manager
# removes it once no program holds it open).
$service = Get-Service -Name $ServiceName -ErrorAction SilentlyContinue
if ($service) {
    if ($service.Status -ne 'Stopped') {
        Step "Stopping the service $ServiceName"
        Stop-Service -Name $ServiceName -Force
        $service.WaitForStatus('Stopped', [TimeSpan]::FromSeconds(60))
    }
    Step "Deleting the service $ServiceName"
    Invoke-Tool sc.exe @('delete', $ServiceName)
} else {
    Step "No service $ServiceName"
}

# 2. The firewall rule.
if (Get-NetFirewallRule -Name $FirewallRule -ErrorAction SilentlyContinue) {
    Step "Removing the firewall rule $FirewallRule"
    Remove-NetFirewallRule -Name $FirewallRule
} else {
    Step "No firewall rule $FirewallRule"
}

# 3. The event source (its events stay in the Application log).
if (Test-Path -LiteralPath $EventSourceKey) {
    Step 'Removing the event source halbek'
    Remove-Item -LiteralPath $EventSourceKey -Recurse -Force
} else {
    Step 'No event source halbek'
}

# 4. The files that install.ps1 laid out and nobody changed since.
$kept = New-Object System.Collections.Generic.List[string]
$recordPath = Join-Path $Destination $Record
if (Test-Path -LiteralPath $recordPath) {
    Step "Removing the installed files from $Destination"
    foreach ($line in Get-Content -LiteralPath $recordPath) {
        $hash, $name = $line -split ' ', 2
        if (-not $name) { continue }
        $path = Join-Path $Destination $name
        if (-not (Test-Path -LiteralPath $path)) { continue }
        if ((Get-FileHash -LiteralPath $path -Algorithm SHA256).Hash -eq $hash) {
            Remove-Item -LiteralPath $path -Force
        }
    }
    Remove-Item -LiteralPath $recordPath -Force
    # Folders left empty go too, the deepest first; logs\ stays.
    Get-ChildItem -LiteralPath $Destination -Recurse -Directory |
        Sort-Object { $_.FullName.Length } -Descending |
        Where-Object { $_.FullName -ne (Join-Path $Destination 'logs') -and
                       -not (Get-ChildItem -LiteralPath $_.FullName -Force) } |
        ForEach-Object { Remove-Item -LiteralPath $_.FullName -Force }
} else {
    Step "No installation recorded in $Destination"
}

# 5. What stays, said once.
if (Test-Path -LiteralPath $Destination) {
    foreach ($item in Get-ChildItem -LiteralPath $Destination -Force) {
        if ($item.PSIsContainer -and $item.Name -eq 'logs') {
            $kept.Add("$($item.FullName) (the logs)")
        } elseif ($item.PSIsContainer) {
            $kept.Add("$($item.FullName) (holds files that were edited or added)")
        } else {
            $kept.Add("$($item.FullName) (edited or added)")
        }
    }
    if ($kept.Count -eq 0) {
        Remove-Item -LiteralPath $Destination -Force
        Step "Removed $Destination"
    } else {
        Write-Host 'Kept:'
        $kept | ForEach-Object { Write-Host "   $_" }
    }
}
Write-Host 'halbek is uninstalled.'
