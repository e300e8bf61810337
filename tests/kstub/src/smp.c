/* The one processor of the stand-in. */
#include <linux/kernel.h>
#include <linux/smp.h>
#include <kstub/host.h>

unsigned int nr_cpu_ids = 1;

int kstub_smp_processor_id(void)
{
	if (kstub_bh_depth() == 0)
		kstub_warn("smp_processor_id in preemptible code");
	return 0;
}
