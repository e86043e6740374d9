// cardkeep: recording-file and storage requests, forwarded to the recorder
// service. Entry and dispatch follow in the next change.

#include "lib_html.h"

int main()
{
    StartHtml();
    return -1;
}
