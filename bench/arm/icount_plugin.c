// Guest instruction counter for qemu-user (TCG plugin), for the ARM
// benchmarks: wall time means nothing under emulation, executed guest
// instructions do.
//
//   qemu-arm -plugin icount_plugin.so,out=FILE[,start=ADDR,stop=ADDR] PROGRAM
//
// At exit the plugin appends one line to FILE: "insns N" for the whole
// process (dynamic loader, C library start-up and exit included), followed
// by " region R" when start and stop are given. R counts the instructions
// executed from each entry into the function at address start up to each
// entry into the function at address stop, summed over all such regions.
// Addresses are given in hexadecimal without the Thumb bit (non-PIE
// programs, so they are known before the run). The markers' own few
// instructions are constant and cancel out of differences.
//
// Counting is per translated block: the block's instruction count is added
// when the block starts. A block left early (a fault, a syscall that does
// not return) still counts whole; in the programs measured here, no
// exceptions are taken inside a measured region. Instructions inside the
// kernel (system calls) are not guest instructions and are not counted.
//
// qemu-user's plugin interface is a plain C ABI, resolved from the emulator
// at load time; the few declarations used are below.
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
typedef struct qemu_info_t qemu_info_t;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS = 0 };
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 = 0 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void* userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb* tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void* userdata);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb, enum qemu_plugin_op op, void* ptr,
                                              uint64_t imm);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb* tb);

// The interface version this plugin is written against (qemu 7.x).
__attribute__((visibility("default"))) int qemu_plugin_version = 1;

static uint64_t total;
static uint64_t region;
static uint64_t region_start;
static int in_region;
static int have_region;
static uint64_t start_addr;
static uint64_t stop_addr;
static char out_path[4096];

// Called when a marker block starts, before the block's own count is added:
// a region holds its start marker and not its stop marker.
static void on_start(unsigned int vcpu, void* userdata)
{
    (void)vcpu;
    (void)userdata;
    if (!in_region) {
        region_start = total;
        in_region = 1;
    }
}

static void on_stop(unsigned int vcpu, void* userdata)
{
    (void)vcpu;
    (void)userdata;
    if (in_region) {
        region += total - region_start;
        in_region = 0;
    }
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb)
{
    (void)id;
    const uint64_t vaddr = qemu_plugin_tb_vaddr(tb);
    if (have_region && vaddr == start_addr) {
        qemu_plugin_register_vcpu_tb_exec_cb(tb, on_start, QEMU_PLUGIN_CB_NO_REGS, NULL);
    } else if (have_region && vaddr == stop_addr) {
        qemu_plugin_register_vcpu_tb_exec_cb(tb, on_stop, QEMU_PLUGIN_CB_NO_REGS, NULL);
    }
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &total, qemu_plugin_tb_n_insns(tb));
}

static void report_at_exit(qemu_plugin_id_t id, void* userdata)
{
    (void)id;
    (void)userdata;
    FILE* out = fopen(out_path, "a");
    if (out == NULL) {
        perror(out_path);
        return;
    }
    if (have_region) {
        fprintf(out, "insns %" PRIu64 " region %" PRIu64 "\n", total, region);
    } else {
        fprintf(out, "insns %" PRIu64 "\n", total);
    }
    fclose(out);
}

static int parse_addr(const char* text, uint64_t* addr)
{
    char* end = NULL;
    *addr = strtoull(text, &end, 16);
    return end != text && *end == '\0';
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                                                                char** argv)
{
    (void)info;
    int have_start = 0;
    int have_stop = 0;
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (strncmp(arg, "out=", 4) == 0 && strlen(arg + 4) < sizeof out_path) {
            strcpy(out_path, arg + 4);
        } else if (strncmp(arg, "start=", 6) == 0 && parse_addr(arg + 6, &start_addr)) {
            have_start = 1;
        } else if (strncmp(arg, "stop=", 5) == 0 && parse_addr(arg + 5, &stop_addr)) {
            have_stop = 1;
        } else {
            fprintf(stderr, "icount_plugin: unknown or malformed argument %s\n", arg);
            return -1;
        }
    }
    if (out_path[0] == '\0' || have_start != have_stop) {
        fprintf(stderr, "icount_plugin: needs out=FILE, and start=ADDR with stop=ADDR or neither\n");
        return -1;
    }
    have_region = have_start;
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, report_at_exit, NULL);
    return 0;
}
