/* Gathers the writable data of the firmware objects into two sections, so the
   simulated board can give each boot a pristine copy. Other sections pass as
   they are. */
SECTIONS {
  fw_data : { *(.data) *(.data.rel) *(.data.rel.local) }
  fw_bss : { *(.bss) *(COMMON) }
}
