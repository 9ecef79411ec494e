/*
 * The corpus driver calls LLVMFuzzerInitialize; the tokenizer needs no
 * set-up.
 */
int LLVMFuzzerInitialize(int *argc, char ***argv);

int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    return 0;
}
