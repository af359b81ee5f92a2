// Package winio is Tarnwick's small stand-in for github.com/Microsoft/go-winio,
// which Debian does not package. It holds exactly what restic's Windows build
// imports: the NTFS extended-attribute buffer format (FILE_FULL_EA_INFORMATION)
// and enabling privileges in the process token. It is written from the Windows
// API documentation; nothing else of the original package is provided.
package winio
