// Fixed response headers and HTML fragments, printed on buffered standard
// output. Nothing is flushed here: the program's exit (or the shell seam,
// before a command runs) flushes it.
#pragma once

// "Content-type: text/html\n\n": the header line and the empty line that ends
// the header. Every response of both programs starts with it.
void StartHtml();

// "Content-type: image/jpeg\n\n".
void StartImage();

// "</HTML>\n".
void EndHtml();

// "<TITLE> title</TITLE>\n</HEAD>\n". `title` is printed as it is, unescaped.
void PrintTitle(const char* title);
