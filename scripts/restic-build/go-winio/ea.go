package winio

import (
	"encoding/binary"
	"errors"
)

// ExtendedAttribute is one NTFS extended attribute.
type ExtendedAttribute struct {
	Name  string
	Value []byte
	Flags uint8
}

var (
	errEaNameTooLarge  = errors.New("extended attribute name too large")
	errEaValueTooLarge = errors.New("extended attribute value too large")
	errInvalidEaBuffer = errors.New("invalid extended attribute buffer")
)

// A FILE_FULL_EA_INFORMATION entry:
//
//	ULONG  NextEntryOffset  // 0 on the last entry
//	UCHAR  Flags
//	UCHAR  EaNameLength     // without the terminating NUL
//	USHORT EaValueLength
//	CHAR   EaName[]         // NUL-terminated, then the value bytes
//
// Entries start on 4-byte boundaries; the buffer is little-endian.
const eaHeaderSize = 8

// EncodeExtendedAttributes builds the buffer NtSetEaFile takes.
func EncodeExtendedAttributes(attrs []ExtendedAttribute) ([]byte, error) {
	var buf []byte
	for i, ea := range attrs {
		if len(ea.Name) > 0xff {
			return nil, errEaNameTooLarge
		}
		if len(ea.Value) > 0xffff {
			return nil, errEaValueTooLarge
		}
		size := eaHeaderSize + len(ea.Name) + 1 + len(ea.Value)
		padded := (size + 3) &^ 3
		last := i == len(attrs)-1
		next := uint32(padded)
		if last {
			next = 0
		}
		var header [eaHeaderSize]byte
		binary.LittleEndian.PutUint32(header[0:], next)
		header[4] = ea.Flags
		header[5] = uint8(len(ea.Name))
		binary.LittleEndian.PutUint16(header[6:], uint16(len(ea.Value)))
		buf = append(buf, header[:]...)
		buf = append(buf, ea.Name...)
		buf = append(buf, 0)
		buf = append(buf, ea.Value...)
		if !last {
			buf = append(buf, make([]byte, padded-size)...)
		}
	}
	return buf, nil
}

// DecodeExtendedAttributes parses the buffer NtQueryEaFile fills in.
func DecodeExtendedAttributes(b []byte) ([]ExtendedAttribute, error) {
	var attrs []ExtendedAttribute
	for off := 0; off < len(b); {
		if len(b)-off < eaHeaderSize {
			return nil, errInvalidEaBuffer
		}
		next := int(binary.LittleEndian.Uint32(b[off:]))
		nameLen := int(b[off+5])
		valueLen := int(binary.LittleEndian.Uint16(b[off+6:]))
		nameStart := off + eaHeaderSize
		valueStart := nameStart + nameLen + 1
		end := valueStart + valueLen
		if end > len(b) {
			return nil, errInvalidEaBuffer
		}
		value := make([]byte, valueLen)
		copy(value, b[valueStart:end])
		attrs = append(attrs, ExtendedAttribute{
			Name:  string(b[nameStart : nameStart+nameLen]),
			Value: value,
			Flags: b[off+4],
		})
		if next == 0 {
			break
		}
		// The next entry must follow this one inside the buffer; this also
		// guarantees progress on a malformed buffer.
		if next < end-off || next > len(b)-off {
			return nil, errInvalidEaBuffer
		}
		off += next
	}
	return attrs, nil
}
