/*
 * Host stand-in: <linux/smp.h> (nr_cpu_ids comes with it, as through the
 * kernel's cpumask.h). One processor, number 0. Asking for it with bottom
 * halves enabled is a warning, as the kernel's preemption debugging
 * reports it: the task could move on before it uses the answer.
 */
#ifndef _LINUX_SMP_H
#define _LINUX_SMP_H

#include <linux/compiler.h>

KSTUB_BEGIN_DECLS
extern unsigned int nr_cpu_ids;
int kstub_smp_processor_id(void);
KSTUB_END_DECLS

#define smp_processor_id() kstub_smp_processor_id()

#endif /* _LINUX_SMP_H */
