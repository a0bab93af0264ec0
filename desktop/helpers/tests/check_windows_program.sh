#!/bin/sh
# Checks a Windows program: its subsystem is GUI, and it imports only DLLs that Windows itself
# provides, so no DLL has to lie beside it. Usage: check_windows_program.sh OBJDUMP PROGRAM
set -eu
objdump=$1
program=$2
headers=$("$objdump" -p "$program")
echo "$headers" | grep -q 'Subsystem.*(Windows GUI)' || { echo "$program: not a GUI program" >&2; exit 1; }
status=0
for dll in $(echo "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
  case $(echo "$dll" | tr 'A-Z' 'a-z') in
    kernel32.dll|advapi32.dll|bcrypt.dll|crypt32.dll|msvcrt.dll|ole32.dll|shell32.dll|wintrust.dll|user32.dll|ntdll.dll|ws2_32.dll|api-ms-win-*) ;;
    *) echo "$program: imports $dll, which Windows does not provide" >&2; status=1 ;;
  esac
done
exit $status
