/* Start-up code that the linker would otherwise put after all of .text: _init and the
   calls through the resolved string functions. Placed in front of .text, where the
   functions of hot-path.order begin, they share its first block of pages. */
SECTIONS {
  .init : { KEEP(*(SORT_NONE(.init))) }
  .iplt : { *(.iplt) }
} INSERT BEFORE .text;
