#include "proclist/win32/napi_binding.h"

#include <string>

#include <windows.h>

#include "base/error.h"

extern "C" void* tandel_napi_bind(unsigned index) {
  // Never a file from disk: the module that hosts the running runtime.
  HMODULE host = ::GetModuleHandleA("libnode.dll");
  if (host == nullptr) host = ::GetModuleHandleA(nullptr);
  FARPROC address = host == nullptr ? nullptr : ::GetProcAddress(host, tandel_napi_names[index]);
  if (address == nullptr) {
    tandel::fatal_invariant(
        std::string("tandel_proclist: the host process exports no ") + tandel_napi_names[index],
        101);
  }
  void* bound = reinterpret_cast<void*>(address);
  __atomic_store_n(&tandel_napi_slots[index], bound, __ATOMIC_RELEASE);
  return bound;
}

// Entered by jmp from a stub with the function's index in %eax and the
// caller's arguments untouched: %rcx, %rdx, %r8, %r9 and %xmm0-%xmm3 (further
// arguments are on the stack above the return address and stay where they are).
// On entry %rsp is 8 modulo 16; four pushes and 104 bytes bring it to a
// 16-byte boundary for the call, with 32 bytes of shadow space below the
// saved %xmm registers.
asm(".text\n"
    ".globl tandel_napi_bind_trampoline\n"
    ".def tandel_napi_bind_trampoline; .scl 2; .type 32; .endef\n"
    ".p2align 4\n"
    "tandel_napi_bind_trampoline:\n"
    "  pushq %rcx\n"
    "  pushq %rdx\n"
    "  pushq %r8\n"
    "  pushq %r9\n"
    "  subq $104, %rsp\n"
    "  movdqu %xmm0, 32(%rsp)\n"
    "  movdqu %xmm1, 48(%rsp)\n"
    "  movdqu %xmm2, 64(%rsp)\n"
    "  movdqu %xmm3, 80(%rsp)\n"
    "  movl %eax, %ecx\n"
    "  call tandel_napi_bind\n"
    "  movdqu 32(%rsp), %xmm0\n"
    "  movdqu 48(%rsp), %xmm1\n"
    "  movdqu 64(%rsp), %xmm2\n"
    "  movdqu 80(%rsp), %xmm3\n"
    "  addq $104, %rsp\n"
    "  popq %r9\n"
    "  popq %r8\n"
    "  popq %rdx\n"
    "  popq %rcx\n"
    "  jmp *%rax\n");
