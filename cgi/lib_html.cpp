/*
 * Writes fixed CGI response headers and closing HTML fragments to standard output, in whatever
 * order callers call them.
 */
#include "lib_html.h"

#include <cstdio>

#include "format.h"

void StartHtml()
{
    std::fputs("Content-type: text/html\n\n", stdout);
}

void StartImage()
{
    std::fputs("Content-type: image/jpeg\n\n", stdout);
}

void EndHtml()
{
    std::fputs("</HTML>\n", stdout);
}

void PrintTitle(const char* title)
{
    recorder::PrintText(stdout, "<TITLE> %s</TITLE>\n", title);
    // The title line also closes the head element.
    std::fputs("</HEAD>\n", stdout);
}
