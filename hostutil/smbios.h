// SMBIOS table reader.
#pragma once

extern "C" {
void SmBiosInit(void);
void SmBiosFree(void);
}
