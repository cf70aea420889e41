// COM checks shared by the test suites.
#pragma once

#include "ComPtr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

// Out-parameters that a failing call must clear are set to this first.
#define RV_POISON (reinterpret_cast<void*>(static_cast<uintptr_t>(0xdeadbeef)))

std::string GuidText(REFGUID guid);

// Every IID of `supported` must be answered with a face that leads back to the
// object's identity and answers the same IID with itself; every IID of
// `unsupported` refused with E_NOINTERFACE and a cleared out-pointer. Failures
// name the caller's line.
void CheckInterfaces(const char* file, int line, IUnknown* pUnk,
                     std::initializer_list<IID> supported,
                     std::initializer_list<IID> unsupported);
// CHECK_INTERFACES(p, {supported...}, {unsupported...})
#define CHECK_INTERFACES(p, ...) CheckInterfaces(__FILE__, __LINE__, (p), __VA_ARGS__)

// The identity IUnknown of any face (one reference held by the caller).
IUnknown* IdentityOf(IUnknown* pUnk);

// True when `h` is signalled within `ms` milliseconds.
bool WaitSignalled(HANDLE h, DWORD ms);
