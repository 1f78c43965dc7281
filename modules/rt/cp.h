// cp.h: conversion between the OEM and the ANSI code page.
//
// The runtime keeps its texts in the OEM code page and converts them right
// before and after every call that leaves it. For now the conversion is the
// identity; the tables of code pages 850 and 1252 replace it behind these
// same calls.
#pragma once

namespace rt {

// Converts a zero-terminated text, terminator included; source and target may
// be the same buffer.
void CP_OemToAnsi(const char* source, char* target);
void CP_AnsiToOem(const char* source, char* target);

}  // namespace rt
