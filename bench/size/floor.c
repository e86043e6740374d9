/* The floor of the size report: the least a CGI program of this kind can
 * do, printing the response header and one result digit. */
#include <stdio.h>

int main(void)
{
    fputs("Content-type: text/html\n\n", stdout);
    putchar('3');
    return 0;
}
