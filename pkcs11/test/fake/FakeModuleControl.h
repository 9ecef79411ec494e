#pragma once

// Control functions of the fake PKCS#11 module (libfakepkcs11.so), for the
// tests that load it into their own process: a test dlopens the same path
// as the code under test, so both reach one instance and one state.
//
// The fake serves what SoftHSM cannot show: slots without a token, chosen
// errors of single functions, raw attribute bytes and counts of reads.
// Its state outlives C_Initialize/C_Finalize; fake_reset() clears it.

#ifdef __cplusplus
extern "C" {
#endif

// Forgets every slot, object, failure and count.
void fake_reset(void);

// Adds a slot at the end of the slot list. With has_token 0 the slot
// reports CKR_TOKEN_NOT_PRESENT for C_GetTokenInfo and C_OpenSession.
// `label` is padded with spaces to 32 bytes; `pin` is the user PIN.
void fake_add_slot(unsigned long id, int has_token, const char* label, const char* pin);

// Adds a token data object to the token of `slot` (CKA_CLASS, CKA_TOKEN,
// CKA_LABEL, CKA_APPLICATION unless empty, CKA_VALUE, CKA_PRIVATE true,
// CKA_DESTROYABLE, CKA_MODIFIABLE, CKA_COPYABLE true); returns its handle.
unsigned long fake_add_object(unsigned long slot, const char* application, const char* label,
                              const char* value, unsigned long value_length);

// Sets (or adds) one attribute of an object to raw bytes.
void fake_set_attribute(unsigned long object, unsigned long type, const unsigned char* bytes,
                        unsigned long length);

// Makes every later call of `function` (e.g. "C_GetAttributeValue") return
// `rv` until fake_reset(); rv 0 removes the failure.
void fake_fail(const char* function, unsigned long rv);
// Makes only the next call of `function` return `rv`.
void fake_fail_once(const char* function, unsigned long rv);

// Counts: C_GetAttributeValue calls that asked for CKA_VALUE; successful
// C_Initialize calls; objects of the slot's token; open sessions; whether
// the module is initialised; whether a session is logged in.
unsigned long fake_value_reads(void);
unsigned long fake_initialize_count(void);
unsigned long fake_object_count(unsigned long slot);
unsigned long fake_open_sessions(void);
int fake_initialized(void);
int fake_logged_in(void);
// Flags of the last C_Initialize (CKF_OS_LOCKING_OK expected).
unsigned long fake_initialize_flags(void);

// The value bytes of the `index`th object of the slot's token whose label is
// `label`; returns the length, -1 when there is no such object.
long fake_object_value(unsigned long slot, const char* label, unsigned long index, char* buffer,
                       unsigned long size);

#ifdef __cplusplus
}
#endif
