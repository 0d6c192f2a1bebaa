#pragma once
// `vocari-dsp catalog`: the built-in voices in catalog order, one a line.

// Prints position, id, display name, node count and tagline; returns the exit code.
int printVoiceCatalog();
