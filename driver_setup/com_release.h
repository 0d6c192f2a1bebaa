#pragma once
// Releases a COM interface the setup tool holds and forgets it.
template <typename T>
void releaseCom(T*& p) {
    if (p) p->Release();
    p = nullptr;
}
