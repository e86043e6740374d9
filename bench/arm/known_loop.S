@ A loop of known length for checking the instruction counter, in Thumb-2
@ like the code it measures: with argc arguments (program name included) the
@ region from count_start to count_stop holds exactly 2 * (argc << 16) + 2
@ instructions (the loop, count_start's return and the call of count_stop),
@ and the whole process 2 * (argc << 16) + 9. No C library: nothing else
@ runs.
    .syntax unified
    .thumb
    .text
    .global _start
    .thumb_func
_start:
    ldr r4, [sp]            @ argc
    lsls r4, r4, #16
    bl count_start
1:  subs r4, r4, #1
    bne 1b
    bl count_stop
    movs r0, #0
    movs r7, #1             @ exit
    svc #0

    .global count_start
    .thumb_func
count_start:
    bx lr

    .global count_stop
    .thumb_func
count_stop:
    bx lr
