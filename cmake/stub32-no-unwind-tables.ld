/* Added to the linker's own script for stub32.exe (INSERT keeps the rest of it as it is). The
   image has no unwinder: nothing throws, and the process ends by ExitProcess. The unwind tables
   that liblzma, zlib and libgcc were compiled with are dropped, before the default script's
   .eh_frame section can keep them. */
SECTIONS
{
  /DISCARD/ : { *(.eh_frame*) }
}
INSERT BEFORE .text;
