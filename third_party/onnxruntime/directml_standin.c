/* The DirectML.dll of the AI runtime folder on this machine: there is no
   DirectML here, so the library only answers that a device can be made. The
   runtime's accelerator entry point asks it, then runs on the CPU. */
__attribute__((visibility("default"))) int DMLCreateDevice(int device) { return device >= 0 ? 0 : -1; }
