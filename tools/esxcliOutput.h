// The esxcli XML answer of the plug-ins: one list of string elements.
#pragma once

extern "C" {
// One block with the first text and, when given, the second.
void printEsxcliOutput(const char* text1, const char* text2);
// One block with up to three texts (null ones left out).
void printEsxcliMessages(const char* text1, const char* text2, const char* text3);
}
