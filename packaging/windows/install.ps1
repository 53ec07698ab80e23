#Requires -Version 5.1
<#
.SYNOPSIS
Installs halbek from this unzipped package as the Windows service "halbek".

.DESCRIPTION
Run it from an administrator's PowerShell, in the unzipped folder:

    powershell -NoProfile -ExecutionPolicy Bypass -File .\install.ps1

It copies the package to %ProgramFiles%\halbek (or -Destination) and lets
only Administrators and SYSTEM change anything there; the service runs as its
own virtual account, NT SERVICE\halbek, which may read and run the
installation and write only in its logs folder. It creates the service
(automatic, delayed start, restarted after a failure), registers the event
source, opens the configured ports in the firewall and starts the service.

Running it again updates the installation: programs and bundled files are
replaced, every file you edited (halbek.ini first of all) is kept, with a
line naming it. Every step says what it does; a step already done is done
again or passed over, never doubled.
#>
[CmdletBinding()]
param(
    # Where the server lives.
    # (ProgramW6432: the 64-bit Program Files even from a 32-bit PowerShell,
    # where ProgramFiles names Program Files (x86); WOW64 environment.)
    [string]$Destination = (Join-Path $(if ($env:ProgramW6432) { $env:ProgramW6432 } else { $env:ProgramFiles }) 'halbek')
)

Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'

$ServiceName = 'halbek'
$Account = "NT SERVICE\$ServiceName"
# Well-known SIDs, the same in every language of Windows: Administrators, SYSTEM.
$Administrators = '*S-1-5-32-544'
$System = '*S-1-5-18'
$Package = $PSScriptRoot
$Record = '.halbek-installed.txt'   # what this script laid out: hash and path, one a line
$FirewallRule = 'halbek-http'
$EventSourceKey = 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\halbek'

function Step([string]$Text) { Write-Host "-- $Text" }

# Runs a program of the system; its exit status must be 0.
function Invoke-Tool([string]$Program, [string[]]$Arguments) {
    $output = & $Program @Arguments 2>&1
    if ($LASTEXITCODE -ne 0) {
        throw "$Program $($Arguments -join ' ') failed ($LASTEXITCODE): $($output -join ' ')"
    }
}

function Get-Hash([string]$Path) { (Get-FileHash -LiteralPath $Path -Algorithm SHA256).Hash }

# The record of the last installation: relative path -> hash.
function Read-Record([string]$Folder) {
    $entries = @{}
    $path = Join-Path $Folder $Record
    if (Test-Path -LiteralPath $path) {
        foreach ($line in Get-Content -LiteralPath $path) {
            $hash, $name = $line -split ' ', 2
            if ($name) { $entries[$name] = $hash }
        }
    }
    return $entries
}

# A Windows administrator's rights are needed for every step below.
$principal = New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())
if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
    Write-Error 'Run install.ps1 from an administrator''s PowerShell ("Run as administrator").'
    exit 1
}
if (-not (Test-Path -LiteralPath (Join-Path $Package 'halbeksvc.exe'))) {
    Write-Error "install.ps1 must stay in the unzipped package, beside halbeksvc.exe ($Package)."
    exit 1
}
$Destination = [IO.Path]::GetFullPath($Destination)
$Program = Join-Path $Destination 'halbeksvc.exe'
# Quoted: a path with a blank that is not quoted lets the service manager try
# "C:\Program.exe" first (CreateService, lpBinaryPathName).
$ImagePath = '"' + $Program + '"'

# 1. A running service holds its programs open: stop it first.
$service = Get-Service -Name $ServiceName -ErrorAction SilentlyContinue
if ($service -and $service.Status -ne 'Stopped') {
    Step "Stopping the service $ServiceName"
    Stop-Service -Name $ServiceName -Force
    $service.WaitForStatus('Stopped', [TimeSpan]::FromSeconds(60))
}

# 2. The folder, for administrators alone before anything is copied in.
Step "Locking $Destination to Administrators and SYSTEM"
New-Item -ItemType Directory -Force -Path $Destination | Out-Null
# /reset: every file and folder below takes its entries from its parent
# again, so no grant made by hand below stays. /inheritance:r: the folder
# itself drops what it inherits (%ProgramFiles% lets Users read; C:\ lets
# Authenticated Users change); /grant:r: the two groups get full control,
# inherited by files (OI) and folders (CI) below. (icacls documentation.)
Invoke-Tool icacls.exe @($Destination, '/reset', '/T', '/C', '/Q')
Invoke-Tool icacls.exe @($Destination, '/inheritance:r', '/grant:r', "${Administrators}:(OI)(CI)F", "${System}:(OI)(CI)F", '/Q')

# 3. The files: programs always, every other file unless it was edited.
Step "Copying the package to $Destination"
$installed = Read-Record $Destination
$laidOut = @{}
$packageRoot = (Get-Item -LiteralPath $Package).FullName.TrimEnd('\') + '\'
foreach ($file in Get-ChildItem -LiteralPath $Package -Recurse -File) {
    $relative = $file.FullName.Substring($packageRoot.Length)
    if ($relative -eq $Record) { continue }
    $target = Join-Path $Destination $relative
    $bundled = Get-Hash $file.FullName
    $isProgram = $file.Extension -in @('.exe', '.dll')
    if (-not $isProgram -and (Test-Path -LiteralPath $target)) {
        $present = Get-Hash $target
        if ($present -eq $bundled) { $laidOut[$relative] = $bundled; continue }
        # Edited: it differs from what the last installation laid out, or
        # was there before any (as cmake --install does on Linux).
        if ($installed[$relative] -ne $present) {
            Write-Host "   Kept ${target}: it was edited (the bundled version is $($file.FullName))"
            if ($installed.ContainsKey($relative)) { $laidOut[$relative] = $installed[$relative] }
            continue
        }
    }
    New-Item -ItemType Directory -Force -Path (Split-Path -Parent $target) | Out-Null
    # A new file takes its access list from the folder it is created in.
    Copy-Item -LiteralPath $file.FullName -Destination $target -Force
    $laidOut[$relative] = $bundled
}
$laidOut.GetEnumerator() | Sort-Object Name | ForEach-Object { "$($_.Value) $($_.Name)" } |
    Set-Content -LiteralPath (Join-Path $Destination $Record) -Encoding ASCII
New-Item -ItemType Directory -Force -Path (Join-Path $Destination 'logs') | Out-Null

# 4. The service, as its own virtual account.
$existing = Get-CimInstance -ClassName Win32_Service -Filter "Name='$ServiceName'"
if ($existing -and $existing.PathName -ne $ImagePath) {
    Step "Removing the service $ServiceName of another folder ($($existing.PathName))"
    Invoke-Tool sc.exe @('delete', $ServiceName)
    # The service manager deletes it once nothing holds it open.
    for ($i = 0; $i -lt 60 -and (Get-Service -Name $ServiceName -ErrorAction SilentlyContinue); $i++) {
        Start-Sleep -Milliseconds 500
    }
    $existing = $null
}
if (-not $existing) {
    Step "Creating the service $ServiceName ($ImagePath)"
    # New-Service hands the path to CreateService as it is, quotes and all.
    New-Service -Name $ServiceName -BinaryPathName $ImagePath -DisplayName 'halbek web server' `
        -StartupType Automatic | Out-Null
} else {
    Step "Updating the service $ServiceName"
}
# obj= "NT SERVICE\name" without a password: the service's virtual account,
# which the system manages (sc config documentation; virtual accounts need no
# password). start= delayed-auto: automatic, shortly after the boot.
Invoke-Tool sc.exe @('config', $ServiceName, 'obj=', $Account, 'start=', 'delayed-auto')
Invoke-Tool sc.exe @('description', $ServiceName, 'Serves the web sites of halbek.ini (halbek HTTP server).')
# Recovery: restart after 5 s, a second time after 5 s, then nothing (an
# empty action is "none"); the count starts over after a day. failureflag 1:
# a stop with an error code counts as a failure too, as the service reports
# a start that serves nothing that way.
Invoke-Tool sc.exe @('failure', $ServiceName, 'reset=', '86400', 'actions=', 'restart/5000/restart/5000//0')
Invoke-Tool sc.exe @('failureflag', $ServiceName, '1')

# 5. The virtual account: read and run everything, write only in logs\. Its
# name resolves once the service exists (virtual accounts).
Step "Letting $Account read the installation and write in logs\"
Invoke-Tool icacls.exe @($Destination, '/grant:r', "${Account}:(OI)(CI)RX", '/Q')
Invoke-Tool icacls.exe @((Join-Path $Destination 'logs'), '/grant:r', "${Account}:(OI)(CI)M", '/Q')

# 6. The event source, with the service program as its message file: the
# virtual account may not register it itself (Event Sources: EventMessageFile,
# TypesSupported under the Application log's key).
Step 'Registering the event source halbek in the Application log'
New-Item -Path $EventSourceKey -Force | Out-Null
New-ItemProperty -Path $EventSourceKey -Name EventMessageFile -PropertyType ExpandString -Value $Program -Force | Out-Null
New-ItemProperty -Path $EventSourceKey -Name TypesSupported -PropertyType DWord -Value 7 -Force | Out-Null

# 7. The firewall: the ports of halbek.ini, for the service's program alone.
$ports = @(Get-Content -LiteralPath (Join-Path $Destination 'halbek.ini') | ForEach-Object {
        if (($_ -split '#', 2)[0] -match '^\s*port\s+(\d{1,5})\s*$') { [int]$Matches[1] }
    } | Where-Object { $_ -ge 1 -and $_ -le 65535 } | Sort-Object -Unique)
Remove-NetFirewallRule -Name $FirewallRule -ErrorAction SilentlyContinue
if ($ports.Count -gt 0) {
    Step "Opening TCP port(s) $($ports -join ', ') in the firewall (rule $FirewallRule)"
    New-NetFirewallRule -Name $FirewallRule -DisplayName 'halbek web server' -Direction Inbound -Action Allow `
        -Protocol TCP -LocalPort $ports -Program $Program | Out-Null
} else {
    Step 'No port in halbek.ini: no firewall rule'
}

# 8. Start.
Step "Starting the service $ServiceName"
Start-Service -Name $ServiceName
(Get-Service -Name $ServiceName).WaitForStatus('Running', [TimeSpan]::FromSeconds(60))
Write-Host "halbek runs from $Destination. Its logs: $(Join-Path $Destination 'logs')."
Write-Host "Edit halbek.ini there, then: sc.exe control $ServiceName paramchange"
