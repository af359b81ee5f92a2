// Built in GOPATH mode, which ignores go.mod: keep the settings restic's go.mod asks for.

//go:debug default=go1.23
//go:debug winsymlink=0

package main
