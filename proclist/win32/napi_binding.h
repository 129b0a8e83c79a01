// Node-API for the Windows add-on, bound from the process that loads it.
//
// The add-on links no import library: each napi_ function is a small stub
// (generated from node-api-headers' .def lists) that jumps through its slot.
// The slot is empty until the function's first call, which goes through
// tandel_napi_bind_trampoline: it saves every argument register, integer and
// floating point, asks tandel_napi_bind for the address, restores the registers
// and jumps on, so that the function sees its call exactly as it was made.
#pragma once

extern "C" {

// Indexed alike: the function names and their bound addresses (null until bound).
extern const char* const tandel_napi_names[];
extern void* tandel_napi_slots[];

// Binds function `index` from "libnode.dll" when that module is loaded, else
// from the host executable, stores it in its slot and returns it. Ends the
// process when the host does not export it: the call cannot go on.
void* tandel_napi_bind(unsigned index);
}
