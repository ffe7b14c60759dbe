#include "esxcliOutput.h"

#include <cstdio>
#include <initializer_list>

extern "C" {

void printEsxcliMessages(const char* text1, const char* text2, const char* text3) {
    printf("<?xml version=\"1.0\"?><output xmlns:esxcli=\"foo\">\n");
    printf("<list type=\"%s\">\n", "string");
    for (const char* text : {text1, text2, text3}) {
        if (text != nullptr)
            printf("<%s>%s</%s>", "string", text, "string");
    }
    printf("</list>\n");
    printf("</output>\n");
    fflush(stdout);
}

void printEsxcliOutput(const char* text1, const char* text2) {
    printEsxcliMessages(text1, text2, nullptr);
}
}
