/* Stand-in bcryptprimitives.dll for Wine 8, which lacks ProcessPrng.
 *
 * Go 1.22 and newer draw all their random numbers from
 * bcryptprimitives!ProcessPrng and stop at start-up when it is missing.
 * ProcessPrng fills a buffer from the system generator and always succeeds;
 * here it draws from advapi32!SystemFunction036 (RtlGenRandom), which Wine
 * implements. */
#include <windows.h>
#include <ntsecapi.h>

BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T length)
{
    /* RtlGenRandom takes a ULONG length: fill larger buffers in pieces. */
    while (length > 0) {
        ULONG chunk = length > 0x40000000 ? 0x40000000 : (ULONG)length;
        if (!RtlGenRandom(data, chunk))
            return FALSE;
        data += chunk;
        length -= chunk;
    }
    return TRUE;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(instance);
    return TRUE;
}
