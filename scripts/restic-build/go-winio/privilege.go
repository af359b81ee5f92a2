//go:build windows

package winio

import (
	"fmt"
	"strings"
	"syscall"
	"unsafe"

	"golang.org/x/sys/windows"
)

// PrivilegeError names privileges that the process token does not hold, so
// AdjustTokenPrivileges could not enable them.
type PrivilegeError struct {
	Privileges []string
}

func (e *PrivilegeError) Error() string {
	return fmt.Sprintf("could not enable privilege %s: not held by the process token",
		strings.Join(e.Privileges, ", "))
}

var procAdjustTokenPrivileges = windows.NewLazySystemDLL("advapi32.dll").NewProc("AdjustTokenPrivileges")

// EnableProcessPrivileges enables the named privileges (for example
// "SeBackupPrivilege") in the process token.
func EnableProcessPrivileges(names []string) error {
	return adjustProcessPrivileges(names, windows.SE_PRIVILEGE_ENABLED)
}

// DisableProcessPrivileges disables the named privileges in the process token.
func DisableProcessPrivileges(names []string) error {
	return adjustProcessPrivileges(names, 0)
}

func adjustProcessPrivileges(names []string, attributes uint32) error {
	if len(names) == 0 {
		return nil
	}
	// TOKEN_PRIVILEGES: a DWORD count, then LUID_AND_ATTRIBUTES entries of
	// three DWORDs each (LUID low, LUID high, attributes).
	state := make([]uint32, 1+3*len(names))
	state[0] = uint32(len(names))
	for i, name := range names {
		wide, err := windows.UTF16PtrFromString(name)
		if err != nil {
			return err
		}
		var luid windows.LUID
		if err := windows.LookupPrivilegeValue(nil, wide, &luid); err != nil {
			return fmt.Errorf("looking up privilege %s: %w", name, err)
		}
		state[1+3*i] = luid.LowPart
		state[2+3*i] = uint32(luid.HighPart)
		state[3+3*i] = attributes
	}

	var token windows.Token
	if err := windows.OpenProcessToken(windows.CurrentProcess(),
		windows.TOKEN_ADJUST_PRIVILEGES|windows.TOKEN_QUERY, &token); err != nil {
		return err
	}
	defer token.Close()

	// AdjustTokenPrivileges succeeds even when it enabled only some of the
	// privileges; GetLastError then says ERROR_NOT_ALL_ASSIGNED.
	ok, _, lastErr := procAdjustTokenPrivileges.Call(uintptr(token), 0,
		uintptr(unsafe.Pointer(&state[0])), 0, 0, 0)
	if ok == 0 {
		return lastErr
	}
	if errno, isErrno := lastErr.(syscall.Errno); isErrno && errno == windows.ERROR_NOT_ALL_ASSIGNED {
		return &PrivilegeError{Privileges: append([]string(nil), names...)}
	}
	return nil
}
