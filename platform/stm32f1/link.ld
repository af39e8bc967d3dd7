/* The application image of the STM32F1 controller board, started by the
   bootloader: linked at 0x08032000 (the "app" partition, after the
   bootloader's 0x32000 bytes) and at most 0x4E000 bytes long; the link fails
   beyond that. RAM is the 128 KiB the board is configured for, from
   0x20000000: the initialised data, the 512-byte main stack (start-up and
   interrupts), the few words kept across resets, the zero-initialised data,
   and the kernel heap from there to 0x20020000. */
ENTRY(Reset_Handler)

MEMORY {
  FLASH (rx)  : ORIGIN = 0x08032000, LENGTH = 0x4E000
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
}

__main_stack_size = 512;

SECTIONS {
  /* The vector table first: the bootloader takes the stack pointer and the
     reset handler from the image's first two words. */
  .isr_vector : {
    KEEP(*(.isr_vector))
  } > FLASH

  .text : {
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
  } > FLASH

  .rodata : {
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  /* Tables that the firmware walks: their order is link order. */
  rt_init_table : ALIGN(16) {
    __start_rt_init_table = .;
    KEEP(*(rt_init_table))
    __stop_rt_init_table = .;
  } > FLASH
  rt_shell_table : ALIGN(16) {
    __start_rt_shell_table = .;
    KEEP(*(rt_shell_table))
    __stop_rt_shell_table = .;
  } > FLASH
  FalPartTable : ALIGN(4) {
    KEEP(*(FalPartTable))
  } > FLASH

  .init_array : ALIGN(4) {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM.exidx : {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > FLASH

  .data : ALIGN(8) {
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(8);
    __data_end = .;
  } > RAM AT > FLASH
  __data_load = LOADADDR(.data);
  __flash_used = LOADADDR(.data) + SIZEOF(.data);

  .main_stack (NOLOAD) : ALIGN(8) {
    __main_stack_bottom = .;
    . += __main_stack_size;
    __main_stack_top = .;
  } > RAM

  /* Kept across resets: not zeroed by the start-up. */
  .noinit (NOLOAD) : ALIGN(4) {
    *(.noinit .noinit.*)
  } > RAM

  .bss (NOLOAD) : ALIGN(8) {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    __bss_end = .;
  } > RAM

  /* The kernel heap: the rest of RAM. */
  __heap_start = ALIGN(__bss_end, 8);
  __heap_end = ORIGIN(RAM) + LENGTH(RAM);
  ASSERT(__heap_end - __heap_start >= 32K, "less than 32 KiB of RAM left for the kernel heap")

  /DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) }
}
