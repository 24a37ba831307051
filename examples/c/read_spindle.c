// SPDX-License-Identifier: MIT
/* A host program in C: opens a link to the simulated controller (or to the
 * address given as argument, e.g. tcp:127.0.0.1:47800), reads the spindle
 * and the controller's name, writes an E parameter and reads it back. */
#include <stdio.h>

#include <olmix/olmix.h>
#include <olmix/olmixlink.h>

static int failed(const char* what, StatusWord status) {
    if (status == 0) return 0;
    const char* name = OlmixLinkStatusName(status);
    fprintf(stderr, "%s: status %u (%s)\n", what, status, name ? name : "controller or reply");
    return 1;
}

int main(int argc, char** argv) {
    LinkHandle link;
    if (failed("open", OlmixLinkOpen(argc > 1 ? argv[1] : "sim", &link))) return 1;

    TaggedValue spindle[4];
    uint8_t name[OLMIX_CN_NAME_BYTES]; /* a count byte, then up to 8 characters */
    ObjectRef e = {1, 2, 1};           /* E parameter family 1, number 2 */
    uint32_t values[OLMIX_MAX_LIST_VALUES];
    int bad = failed("spindle", OLMIX_Spindle(link, 0, spindle, OLMIX_MODE_SEND_RECEIVE)) ||
              failed("name", OLMIX_CN_Name(link, name, OLMIX_MODE_SEND_RECEIVE)) ||
              failed("write E", OLMIX_WriteE5E6(link, 0, e.ref1, e.ref2, 4711, OLMIX_MODE_SEND_RECEIVE)) ||
              failed("read E", OLMIX_ReadExxxxx(link, 0, 1, &e, values, OLMIX_MODE_SEND_RECEIVE));
    if (!bad) {
        printf("spindle %c %u\n", spindle[0].tag, spindle[0].value);
        printf("name %.*s\n", name[0] < 8 ? name[0] : 8, (const char*)name + 1);
        printf("E1.2 = %u\n", values[0]);
        bad = values[0] != 4711;
    }
    OlmixLinkClose(link);
    return bad;
}
