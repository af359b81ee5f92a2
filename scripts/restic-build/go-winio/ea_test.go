package winio

import (
	"bytes"
	"reflect"
	"testing"
)

func TestEncodeExtendedAttributesLayout(t *testing.T) {
	cases := []struct {
		name  string
		attrs []ExtendedAttribute
		want  []byte
	}{
		{"one entry, last is not padded",
			[]ExtendedAttribute{{Name: "AB", Value: []byte{1, 2, 3}, Flags: 0x80}},
			[]byte{0, 0, 0, 0, 0x80, 2, 3, 0, 'A', 'B', 0, 1, 2, 3}},
		{"two entries, the first padded to 4 bytes",
			[]ExtendedAttribute{{Name: "A", Value: []byte{9}}, {Name: "BC", Value: nil}},
			[]byte{12, 0, 0, 0, 0, 1, 1, 0, 'A', 0, 9, 0, 0, 0, 0, 0, 0, 2, 0, 0, 'B', 'C', 0}},
		{"value length is little-endian",
			[]ExtendedAttribute{{Name: "X", Value: make([]byte, 0x102)}},
			append([]byte{0, 0, 0, 0, 0, 1, 0x02, 0x01, 'X', 0}, make([]byte, 0x102)...)},
		{"no entries", nil, nil},
	}
	for _, c := range cases {
		got, err := EncodeExtendedAttributes(c.attrs)
		if err != nil {
			t.Fatalf("%s: %v", c.name, err)
		}
		if !bytes.Equal(got, c.want) {
			t.Errorf("%s:\n got % x\nwant % x", c.name, got, c.want)
		}
	}
}

func TestExtendedAttributesRoundTrip(t *testing.T) {
	attrs := []ExtendedAttribute{
		{Name: "first", Value: []byte("value"), Flags: 0},
		{Name: "x", Value: []byte{}, Flags: 0x80},
		{Name: "LONGER.NAME", Value: bytes.Repeat([]byte{0xaa}, 1000)},
	}
	buf, err := EncodeExtendedAttributes(attrs)
	if err != nil {
		t.Fatal(err)
	}
	got, err := DecodeExtendedAttributes(buf)
	if err != nil {
		t.Fatal(err)
	}
	if !reflect.DeepEqual(got, attrs) {
		t.Errorf("round trip changed the attributes:\n got %+v\nwant %+v", got, attrs)
	}
}

func TestEncodeRejectsOversizedAttributes(t *testing.T) {
	cases := []ExtendedAttribute{
		{Name: string(bytes.Repeat([]byte{'n'}, 256))},
		{Name: "v", Value: make([]byte, 0x10000)},
	}
	for _, ea := range cases {
		if _, err := EncodeExtendedAttributes([]ExtendedAttribute{ea}); err == nil {
			t.Errorf("name %d bytes, value %d bytes: accepted", len(ea.Name), len(ea.Value))
		}
	}
}

func TestDecodeRejectsMalformedBuffers(t *testing.T) {
	cases := []struct {
		name string
		buf  []byte
	}{
		{"short header", []byte{0, 0, 0, 0, 0, 1, 0}},
		{"name runs past the end", []byte{0, 0, 0, 0, 0, 5, 0, 0, 'A', 0}},
		{"value runs past the end", []byte{0, 0, 0, 0, 0, 1, 4, 0, 'A', 0, 1}},
		{"next entry beyond the buffer", []byte{64, 0, 0, 0, 0, 1, 1, 0, 'A', 0, 9, 0}},
		{"next entry inside this one", []byte{4, 0, 0, 0, 0, 1, 1, 0, 'A', 0, 9, 0, 0, 0, 0, 0}},
	}
	for _, c := range cases {
		if got, err := DecodeExtendedAttributes(c.buf); err == nil {
			t.Errorf("%s: accepted as %+v", c.name, got)
		}
	}
}
