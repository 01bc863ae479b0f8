// Two exports for the runtime test: a pure function and a loop that never ends.
int add(int a, int b) { return a + b; }

void spin(void)
{
    volatile int counter = 0;
    for (;;)
        counter = counter + 1;
}
